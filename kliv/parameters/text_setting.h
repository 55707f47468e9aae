#pragma once

#include <cstddef>
#include <cstdint>

namespace tkz::kliv {

// The text settings of the KLIV parameter sets (file names and the like): zero-terminated, at most 249
// characters in a 250-byte field; an empty text is one whose first character is zero.
inline constexpr size_t kTextCapacity = 250;

// Where the text accessors of the two parameter sets part ways. The effect set lets a caller clear a
// text by setting the empty one and leaves the caller's pointer alone when there is nothing to copy;
// the synthesis set refuses an empty text and hands back null for one.
struct TextRules {
  bool emptyTextRefused;  // setting "" gives 1 and keeps the old text
  bool nullWhenEmpty;     // reading an empty text (or failing to copy one) stores null in *out
};

// One row of a set's text table: its id (or channel number), its keyword (null when it has none) and
// the member that holds it.
template <typename Owner>
struct TextSpec {
  uint32_t id;
  const char* name;
  char (Owner::*field)[kTextCapacity];
};

template <typename Owner, size_t N>
constexpr const TextSpec<Owner>* FindText(const TextSpec<Owner> (&table)[N], uint32_t id) {
  for (const TextSpec<Owner>& spec : table) {
    if (spec.id == id) {
      return &spec;
    }
  }
  return nullptr;
}

// The text field of an id in `owner`, or null when the id is not a text.
template <typename Owner, size_t N>
char* TextFieldOf(Owner& owner, const TextSpec<Owner> (&table)[N], uint32_t id) {
  const TextSpec<Owner>* spec = FindText(table, id);
  return spec != nullptr ? owner.*(spec->field) : nullptr;
}
template <typename Owner, size_t N>
const char* TextFieldOf(const Owner& owner, const TextSpec<Owner> (&table)[N], uint32_t id) {
  const TextSpec<Owner>* spec = FindText(table, id);
  return spec != nullptr ? owner.*(spec->field) : nullptr;
}

// GetString of a set: `field` is the id's text field or null for an id that is not a text (1). A
// non-empty text is copied into a new 250-byte buffer from malloc that the caller frees (0); an empty
// text gives 2.
int CopyTextOut(const char* field, char** out, const TextRules& rules);

// SetString of a set: no text (null), a text of 250 characters or more (or an empty one, where refused)
// gives 1 before the id is looked at; a null field (the id is not a text) gives 1; otherwise the text
// is stored (0).
int CopyTextIn(char* field, const char* text, const TextRules& rules);

}  // namespace tkz::kliv
