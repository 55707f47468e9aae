/*
 * Stores and queries the parameter index: each CDBParams entry holds four small keys and up to
 * three optional texts, and CDBParamsArray owns its entries in append order. Setters copy text in
 * through StoreText, and getters copy it out through CopyOut, which refuses texts longer than
 * kMaxTextLength. Every lookup is a linear scan that returns the first matching entry, so among
 * entries with equal keys the earliest appended one answers. Append is the only method here that
 * adds entries, and it moves lastIndex to the new one.
 */
#include "voicedb/params_array.h"

#include <cstring>
#include <new>

namespace TKZ5 {

namespace {

// A failed copy leaves the field absent rather than keeping the old text, so after a 1 the entry
// has no text there.
int StoreText(std::optional<std::string>& field, const char* text) {
  try {
    if (text == nullptr) {
      field.reset();
    } else {
      field = std::string(text);
    }
  } catch (const std::bad_alloc&) {
    field.reset();
    return 1;
  }
  return 0;
}

int CopyOut(const std::optional<std::string>& field, char* buffer) {
  if (buffer == nullptr) {
    return 1;
  }
  // An absent text returns 0 and leaves the buffer untouched; a present one needs size + 1 bytes,
  // at most 257.
  if (!field.has_value()) {
    return 0;
  }
  if (field->size() > CDBParams::kMaxTextLength) {
    return 1;
  }
  std::memcpy(buffer, field->c_str(), field->size() + 1);
  return 0;
}

int CopyOutCleared(const std::optional<std::string>& field, char* buffer) {
  if (buffer == nullptr) {
    return 1;
  }
  // The buffer must hold at least 8 bytes even when the text is absent; the cleared bytes make an
  // absent text read back as "".
  std::memset(buffer, 0, 8);
  return CopyOut(field, buffer);
}

bool SameName(const CDBParams& entry, const char* name) {
  // An absent name and a null argument both compare as "", so a null name finds the entries that
  // have no name.
  return std::strcmp(entry.name ? entry.name->c_str() : "", name != nullptr ? name : "") == 0;
}

}  // namespace

int CDBParams::SetName(const char* text) { return StoreText(name, text); }
int CDBParams::SetSecondText(const char* text) { return StoreText(secondText, text); }
int CDBParams::SetThirdText(const char* text) { return StoreText(thirdText, text); }

int CDBParams::GetName(char* buffer) const { return CopyOut(name, buffer); }
int CDBParams::GetSecondText(char* buffer) const { return CopyOutCleared(secondText, buffer); }
int CDBParams::GetThirdText(char* buffer) const { return CopyOutCleared(thirdText, buffer); }

int CDBParams::GetSecondTextPtr(const char** text) const {
  // Always 0; `*text` is left as it was when the text is absent, so callers preset it.
  if (text != nullptr && secondText.has_value()) {
    *text = secondText->c_str();
  }
  return 0;
}

int CDBParams::GetThirdTextPtr(const char** text) const {
  if (text != nullptr && thirdText.has_value()) {
    *text = thirdText->c_str();
  }
  return 0;
}

int CDBParams::CopyTo(CDBParams* other) const {
  if (other == nullptr) {
    return 1;
  }
  // Copying an entry onto itself changes nothing and returns 0.
  if (other == this) {
    return 0;
  }
  other->kind = kind;
  other->id = id;
  other->bank = bank;
  other->program = program;
  // The results are ORed, so one failed text still lets the others be copied; the failed one is
  // left absent in the target.
  int result = other->SetName(Name());
  result |= other->SetSecondText(SecondText());
  result |= other->SetThirdText(ThirdText());
  return result;
}

CDBParamsArray::CDBParamsArray(bool canGrow) : growable(canGrow ? 1 : 0) { singerEntryIndex.fill(-1); }

int CDBParamsArray::Append() {
  if (growable == 0) {
    return 1;
  }
  // The nothrow allocation turns an out-of-memory case into a return of 1.
  auto entry = std::unique_ptr<CDBParams>(new (std::nothrow) CDBParams);
  if (entry == nullptr) {
    return 1;
  }
  entries.push_back(std::move(entry));
  lastIndex = GetCount() - 1;
  return 0;
}

CDBParams* CDBParamsArray::GetEntry(int index) const {
  return index >= 0 && index < GetCount() ? entries[static_cast<size_t>(index)].get() : nullptr;
}

int CDBParamsArray::FindId(int kind, int program, int bank, const char* name) const {
  for (const std::unique_ptr<CDBParams>& entry : entries) {
    if (entry->kind == kind && entry->program == program && entry->bank == bank && SameName(*entry, name)) {
      return entry->id;
    }
  }
  // A result of 0 cannot be told apart from a matching entry whose id is 0.
  return 0;
}

int CDBParamsArray::GetNameByKeys(char* buffer, int bank, int program, int kind, int id) const {
  for (const std::unique_ptr<CDBParams>& entry : entries) {
    if (entry->bank == bank && entry->program == program && entry->kind == kind && entry->id == id) {
      return entry->GetName(buffer);
    }
  }
  return 1;
}

int CDBParamsArray::ListByName(int kind, const char* name, uint8_t* out) const {
  int found = 0;
  for (const std::unique_ptr<CDBParams>& entry : entries) {
    if (entry->kind != kind || !SameName(*entry, name)) {
      continue;
    }
    if (out != nullptr) {
      // Each key keeps its low 8 bits, so an id of -1 is written as 255; `out` needs 3 bytes per
      // match, 6 for two matches.
      out[3 * found] = static_cast<uint8_t>(entry->id);
      out[3 * found + 1] = static_cast<uint8_t>(entry->program);
      out[3 * found + 2] = static_cast<uint8_t>(entry->bank);
    }
    ++found;
  }
  return found;
}

const CDBParams* CDBParamsArray::FirstWithKindId(int kind, int id) const {
  for (const std::unique_ptr<CDBParams>& entry : entries) {
    if (entry->kind == kind && entry->id == id) {
      return entry.get();
    }
  }
  return nullptr;
}

int CDBParamsArray::GetBankByKindId(int kind, int id) const {
  const CDBParams* entry = FirstWithKindId(kind, id);
  return entry != nullptr ? entry->bank : 0;
}

int CDBParamsArray::GetProgramByKindId(int kind, int id) const {
  const CDBParams* entry = FirstWithKindId(kind, id);
  return entry != nullptr ? entry->program : 0;
}

}  // namespace TKZ5
