/*
 * Holds the non-template helpers of the chunk machinery: tag text, escaping and unescaping of
 * chunk names, malloc'd copies of both, and heap name storage. Encoding never leaves a bare
 * percent sign, so decoding an encoded name gives the original back.
 */
#include "base/chunks/chunk_core.h"

#include <cstdlib>

namespace tkz::chunk {

std::string TagText(uint32_t tag) {
  std::string text(4, ' ');
  // Byte i of the tag becomes character i, lowest byte first, matching MakeTag.
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

std::string EncodeChunkNameText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      out += c;
    } else {
      out += '%';
      // The signed-char cast makes bytes above 127 negative: 0xE9 is written as -23.
      out += std::to_string(static_cast<int>(static_cast<signed char>(c)));
      out += '%';
    }
  }
  return out;
}

namespace {

// The longest text between the two percent signs of an escape.
constexpr size_t kMaxEscapeLength = 511;

// Parses "-?[0-9]+" into a byte value (modulo 256); false when the group is not a number.
bool ParseEscape(std::string_view group, unsigned char& value) {
  size_t i = 0;
  const bool negative = !group.empty() && group[0] == '-';
  if (negative) i = 1;
  // An empty group, or a lone minus sign, is not a number.
  if (i >= group.size()) return false;
  unsigned magnitude = 0;
  for (; i < group.size(); ++i) {
    if (group[i] < '0' || group[i] > '9') return false;
    // Reducing at each digit keeps the value small and gives the same result as the full number
    // modulo 256: "300" yields 44.
    magnitude = (magnitude * 10 + static_cast<unsigned>(group[i] - '0')) % 256;
  }
  // "-23" yields 233 (0xE9); "-0" yields 0.
  value = static_cast<unsigned char>(negative ? (256 - magnitude) % 256 : magnitude);
  return true;
}

}  // namespace

std::string DecodeChunkNameText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // When there is no closing percent sign or the group does not parse, only this '%' is
      // copied, and the following characters are copied as plain text.
      const size_t close = text.find('%', i + 1);
      unsigned char value = 0;
      if (close != std::string_view::npos && close - i - 1 <= kMaxEscapeLength &&
          ParseEscape(text.substr(i + 1, close - i - 1), value)) {
        out += static_cast<char>(value);
        // i lands on the closing percent sign, and the loop increment steps past it.
        i = close;
        continue;
      }
    }
    out += c;
  }
  return out;
}

namespace {

char* CopyToMalloc(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // A failed allocation returns null.
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

char* EncodeChunkNameAlloc(const char* name) {
  return name != nullptr ? CopyToMalloc(EncodeChunkNameText(name)) : nullptr;
}

char* DecodeChunkNameAlloc(const char* text) {
  return text != nullptr ? CopyToMalloc(DecodeChunkNameText(text)) : nullptr;
}

HeapChunkName::HeapChunkName() = default;

HeapChunkName::~HeapChunkName() {
  std::free(text_);
}

void HeapChunkName::Assign(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return;  // the old name stays: a name is never absent
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // The old text is freed only once the new copy exists.
  std::free(text_);
  text_ = copy;
}

void HeapChunkName::Clear() {
  // Clearing stores an empty string rather than null.
  Assign("", 0);
}

}  // namespace tkz::chunk
