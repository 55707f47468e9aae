#include "api/voice_catalogue_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tkz/tkz.h"

namespace TKZ5 {

namespace {

constexpr int64_t kMaxVoices = int64_t{CDBSingerArray::kMaxBank + 1} * (CDBSingerArray::kMaxProgram + 1);
// A voice has a handful of named parameters; a list that claims more than this is read only this far,
// so that a corrupt count cannot keep the initialisation walking through billions of null entries.
constexpr uint64_t kMaxParameters = 65536;

// Whole, case-sensitive comparison of a wide text with an ASCII name.
bool NameIs(const char16_t* text, const char* name) {
  if (text == nullptr) return false;
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (text[i] != static_cast<char16_t>(name[i])) return false;
  }
  return text[i] == 0;
}

void CopyName(VoiceRequest& record, const char16_t* name) {
  std::memset(record.name, 0, sizeof record.name);
  record.nameEnd = 0;
  if (name == nullptr) return;
  for (int i = 0; i < VoiceRequest::kNameUnits && name[i] != 0; ++i) record.name[i] = name[i];
}

}  // namespace

bool ReadVoiceCatalogue(HostVoiceCatalogue* catalogue, VoiceRequestTable& requests) {
  requests.Reset(0);
  if (catalogue == nullptr) return false;
  const int32_t count = catalogue->GetVoiceCount(0);
  if (count <= 0 || count > kMaxVoices) return false;
  // Every index starts as the zero request; only the voices the catalogue hands out take memory.
  requests.Reset(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    CatalogueVoice* voice = catalogue->GetVoice(&i, 0);
    if (voice == nullptr) continue;
    VoiceRequest record = EmptyVoiceRequest();
    if (voice->GetBank() < 0 || voice->GetProgram() < 0) continue;
    record.bank = voice->GetBank();
    record.program = voice->GetProgram();
    CatalogueParameterList* parameters = voice->GetParameters(voice->GetParameterKey());
    if (parameters == nullptr) continue;
    const uint64_t parameterCount = std::min(parameters->GetCount(), kMaxParameters);
    for (uint64_t j = 0; j < parameterCount; ++j) {
      CatalogueParameter* parameter = parameters->GetParameter(&j);
      if (parameter == nullptr) continue;
      const char16_t* name = parameter->GetName();
      if (NameIs(name, "bre")) {
        record.bre = parameter->GetValue();
      } else if (NameIs(name, "bri")) {
        record.bri = parameter->GetValue();
      } else if (NameIs(name, "cle")) {
        record.cle = parameter->GetValue();
      } else if (NameIs(name, "gen")) {
        record.gen = parameter->GetValue();
      } else if (NameIs(name, "ope")) {
        record.ope = parameter->GetValue();
      }
      CopyName(record, voice->GetName());
    }
    try {
      requests.Set(static_cast<size_t>(i), record);
    } catch (const std::bad_alloc&) {
      requests.Reset(0);
      return false;
    }
  }
  return true;
}

}  // namespace TKZ5
