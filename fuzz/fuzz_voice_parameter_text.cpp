// Feeds arbitrary bytes to the voice-parameter keyword reader. The first byte selects the list kind
// (even: parameter sets, odd: parameter-index entries, which store nothing); the rest is the text.
#include <cstdint>
#include <string_view>

#include "synth/parameters/voice_parameter_set.h"
#include "synth/parameters/voice_parameter_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = (data[0] & 1) == 0 ? TKZ5::VoiceParameterSetList::kParameterSets
                                          : TKZ5::VoiceParameterSetList::kParamsEntries;
  TKZ5::VoiceParameterSetList list(kind);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  TKZ5::ReadVoiceParameterText(&kind, text, TKZ5::VoiceParameterKeywords, TKZ5::VoiceParameterKinds,
                               TKZ5::kVoiceParameterCount, &list);
  return 0;
}
