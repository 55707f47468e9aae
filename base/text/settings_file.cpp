#include "base/text/settings_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TKZ5 {

namespace {

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next piece of at most kMaxLinePiece characters. A Windows line break (CR LF) counts as
// one line feed, as text-mode reading on that platform gives it.
bool ReadPiece(std::FILE* file, char (&piece)[SettingsFile::kMaxLinePiece + 1]) {
  if (std::fgets(piece, sizeof piece, file) == nullptr) return false;
  const size_t length = std::strlen(piece);
  if (length >= 2 && piece[length - 2] == '\r' && piece[length - 1] == '\n') {
    piece[length - 2] = '\n';
    piece[length - 1] = '\0';
  } else if (length == SettingsFile::kMaxLinePiece && piece[length - 1] == '\r') {
    // The piece ended between the two bytes of a line break: take the line feed with it, so that
    // the break is one line feed and the next piece does not start an empty line.
    const int next = std::getc(file);
    if (next == '\n') {
      piece[length - 1] = '\n';
    } else if (next != EOF) {
      std::ungetc(next, file);
    }
  }
  return true;
}

// A folder can be opened for reading here, but it holds no settings: treat it as a file that
// cannot be opened.
bool IsFolder(std::FILE* file) {
  struct stat status {};
  return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

// Writes text between double quotes. The reader takes a backslash as "the next character
// literally", so a quote or backslash inside the text is written after a backslash: every text then
// reads back unchanged (a Windows path would otherwise lose its separators). Other characters,
// line breaks included, are written as they are. A null text is written as "".
void WriteQuoted(std::FILE* file, const char* text) {
  std::fputc('"', file);
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') std::fputc('\\', file);
    std::fputc(*c, file);
  }
  std::fputc('"', file);
}

}  // namespace

SettingsFile::~SettingsFile() {
  while (keys_ != nullptr) {
    SettingsKey* next = keys_->next;
    delete keys_;
    keys_ = next;
  }
}

void SettingsFile::AppendKey(SettingsKey* record) {
  if (record == nullptr) return;
  record->next = nullptr;
  if (lastKey_ == nullptr) {
    keys_ = record;
  } else {
    lastKey_->next = record;
  }
  lastKey_ = record;
}

void SettingsFile::RegisterBool(const char* name, int32_t* target, int32_t defaultValue) {
  *target = defaultValue;
  AppendKey(new SettingsKey{name, target, SettingsKey::kBool, nullptr});
}

void SettingsFile::RegisterInt(const char* name, int32_t* target, int32_t defaultValue) {
  *target = defaultValue;
  AppendKey(new SettingsKey{name, target, SettingsKey::kInt, nullptr});
}

void SettingsFile::RegisterFloat(const char* name, float* target, float defaultValue) {
  *target = defaultValue;
  AppendKey(new SettingsKey{name, target, SettingsKey::kFloat, nullptr});
}

void SettingsFile::RegisterString(const char* name, char** target, const char* defaultText) {
  *target = CopyText(defaultText);
  AppendKey(new SettingsKey{name, target, SettingsKey::kString, nullptr});
}

void SettingsFile::ParseBool(int32_t* target, const char* text) {
  if (std::strcmp(text, "0") == 0 || std::strcmp(text, "false") == 0) {
    *target = 0;
  } else if (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0) {
    *target = 1;
  } else {
    parseErrors_ |= kBadBoolean;
  }
}

void SettingsFile::ParseInt(int32_t* target, const char* text) {
  // As atoi, but a number beyond the int32 range saturates instead of being undefined.
  const long long value = std::strtoll(text, nullptr, 10);
  *target = static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

void SettingsFile::ParseFloat(float* target, const char* text) {
  // As atof; a number beyond the float range becomes an infinity.
  *target = std::strtof(text, nullptr);
}

void SettingsFile::ParseString(char** target, const char* text) {
  std::free(*target);
  *target = CopyText(text);
}

void SettingsFile::Apply(SettingsKey& key, const char* text) {
  switch (key.type) {
    case SettingsKey::kBool:
      ParseBool(static_cast<int32_t*>(key.target), text);
      break;
    case SettingsKey::kString:
      ParseString(static_cast<char**>(key.target), text);
      break;
    case SettingsKey::kInt:
      ParseInt(static_cast<int32_t*>(key.target), text);
      break;
    case SettingsKey::kFloat:
      ParseFloat(static_cast<float*>(key.target), text);
      break;
    default:
      break;
  }
}

SettingsKey* SettingsFile::FindKey(const char* name) {
  for (SettingsKey* key = keys_; key != nullptr; key = key->next)
    if (key->name != nullptr && std::strcmp(key->name, name) == 0) return key;
  return nullptr;
}

void SettingsFile::SetValue(const char* name, const char* text) {
  SettingsKey* key = name != nullptr ? FindKey(name) : nullptr;
  found_ = key != nullptr ? 1 : 0;
  if (key != nullptr) Apply(*key, text != nullptr ? text : "");
}

void SettingsFile::Read(const char* path) {
  error_ = 0;
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file != nullptr && IsFolder(file)) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    std::fprintf(stderr, "Error opening file %s\n", path != nullptr ? path : "(null)");
    error_ = 1;
    return;
  }
  ReadFrom(file);
  std::fclose(file);
}

void SettingsFile::ReadFrom(std::FILE* file) {
  char piece[kMaxLinePiece + 1];
  int lineNumber = 0;
  std::string key;
  std::string value;
  while (ReadPiece(file, piece)) {
    ++lineNumber;
    const char* p = piece;
    while (IsBlank(*p) || *p == '\n' || *p == '\r') ++p;
    if (*p == '\0' || *p == '#' || *p == '/') continue;

    const char* keyEnd = p;
    while (*keyEnd != '\0' && !IsBlank(*keyEnd) && *keyEnd != '=' && *keyEnd != '\n' && *keyEnd != '\r')
      ++keyEnd;
    key.assign(p, keyEnd);
    p = keyEnd;
    while (IsBlank(*p)) ++p;
    if (*p == '=') ++p;
    while (IsBlank(*p)) ++p;

    value.clear();
    if (*p == '"') {
      // Quoted: up to the next unescaped quote, across lines. The line break that ends a line inside
      // the quotes is part of the value; a line cut into pieces only for its length adds nothing.
      // Characters beyond the value's capacity are dropped so the rest of the file stays in step.
      const int startLine = lineNumber;
      bool escaped = false;
      bool closed = false;
      ++p;
      for (;;) {
        for (; *p != '\0'; ++p) {
          if (!escaped && *p == '\\') {
            escaped = true;
            continue;
          }
          if (!escaped && *p == '"') {
            closed = true;
            break;
          }
          escaped = false;
          if (value.size() < static_cast<size_t>(kMaxQuotedLength)) value.push_back(*p);
        }
        if (closed) break;
        if (!ReadPiece(file, piece)) {
          std::fprintf(stderr, "Unterminated string starting at line %d\n", startLine);
          break;
        }
        ++lineNumber;
        p = piece;
      }
    } else {
      value.assign(p);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    }

    if (key.empty()) continue;
    found_ = 0;
    if (SettingsKey* target = FindKey(key.c_str())) {
      found_ = 1;
      Apply(*target, value.c_str());
    } else {
      std::fprintf(stderr, "Line %d: error: unknown keyword '%s'\n", lineNumber, key.c_str());
      error_ = 1;
    }
  }
}

void SettingsFile::Write(const char* path) {
  error_ = 0;
  std::FILE* file = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (file == nullptr) {
    error_ = 1;
    return;
  }
  for (const SettingsKey* key = keys_; key != nullptr; key = key->next) {
    std::fprintf(file, "%s = ", key->name != nullptr ? key->name : "");
    switch (key->type) {
      case SettingsKey::kBool:
        std::fputs(*static_cast<const int32_t*>(key->target) != 0 ? "true" : "false", file);
        break;
      case SettingsKey::kString:
        WriteQuoted(file, *static_cast<char* const*>(key->target));
        break;
      case SettingsKey::kInt:
        std::fprintf(file, "%d", *static_cast<const int32_t*>(key->target));
        break;
      case SettingsKey::kFloat:
        std::fprintf(file, "%f", static_cast<double>(*static_cast<const float*>(key->target)));
        break;
      default:
        break;
    }
    std::fputs("\n", file);
  }
  // A full disk or a failed flush is a failed write, not a silent success.
  if (std::ferror(file) != 0) error_ = 1;
  if (std::fclose(file) != 0) error_ = 1;
}

}  // namespace TKZ5
