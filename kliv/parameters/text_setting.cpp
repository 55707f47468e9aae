/*
 * Copies the text fields of both parameter sets in and out; each set's TextRules decide how an
 * empty text is handled.
 */
#include "kliv/parameters/text_setting.h"

#include <cstdlib>
#include <cstring>

namespace tkz::kliv {

int CopyTextOut(const char* field, char** out, const TextRules& rules) {
  if (field == nullptr) {
    return 1;
  }
  if (field[0] == '\0') {
    if (rules.nullWhenEmpty) {
      *out = nullptr;
    }
    return 2;
  }
  char* copy = static_cast<char*>(std::malloc(kTextCapacity));
  if (copy == nullptr) {
    if (rules.nullWhenEmpty) {
      *out = nullptr;
    }
    return 1;
  }
  // All 250 bytes are copied, terminator and any bytes after it included, so the copy is always
  // the size of a field.
  std::memcpy(copy, field, kTextCapacity);
  *out = copy;
  return 0;
}

int CopyTextIn(char* field, const char* text, const TextRules& rules) {
  // No text is not an empty one: refused by both sets, the field kept.
  if (text == nullptr) {
    return 1;
  }
  // strnlen stops at 250, so a text with no terminator in its first 250 bytes counts as 250 and is
  // refused.
  const size_t length = strnlen(text, kTextCapacity);
  if (length >= kTextCapacity || (length == 0 && rules.emptyTextRefused)) {
    return 1;
  }
  if (field == nullptr) {
    return 1;
  }
  std::memcpy(field, text, length);
  field[length] = '\0';
  return 0;
}

}  // namespace tkz::kliv
