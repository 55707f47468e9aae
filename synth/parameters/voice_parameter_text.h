#pragma once

// The keyword text of voice parameter sets: one "keyword value ..." line per parameter, blocks of lines
// separated by empty lines, each block filling its own set of a VoiceParameterSetList.
//
//   VoiceParameterSetList list(VoiceParameterSetList::kParameterSets);
//   const uint8_t kind = 2;
//   ReadVoiceParameterText(&kind, "FrameSize 512\nAmpSineList 0 1 10 2\n\nOverlap 25\n",
//                          VoiceParameterKeywords, VoiceParameterKinds, kVoiceParameterCount, &list);
//   // list.SetAt(0) has the frame size and the sampled list, list.SetAt(1) the overlap.
//
// Guarantees: any text (unterminated lines, unknown keywords, numbers of any size, NaN) is read without
// failing; what cannot be used is skipped, and every value goes through the set's own setters and
// their limits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "synth/parameters/voice_parameter_set.h"

namespace TKZ5 {

// The reader's limits: characters per line and value tokens per line.
inline constexpr size_t kParameterTextLineLength = 4000;
inline constexpr size_t kParameterTextMaxTokens = 4000;
// Sample indexes a keyword line may fill: a sampled list longer than the largest spectrum the engine
// holds (65537 bins) is refused, so that a text cannot make one line fill millions of samples.
inline constexpr int32_t kParameterTextMaxSampleIndex = 65536;

// Parses keyword text into the sets of `list`: lines of "keyword value ..." (tokens split at any of
// "; =\r\n"), "/" comment lines, empty lines between blocks (each later block goes into a newly
// appended set). Values are stored only when *kind is 2 (a list of voice parameter sets). Lines of at
// most 4000 characters (a longer line goes on as the next one); the last line counts with or without a
// line feed. Skips what it cannot use and returns 0.
int ReadVoiceParameterText(const uint8_t* kind, std::string_view text, const char* const* keywordNames,
                           const uint8_t* valueKinds, int keywordCount, VoiceParameterSetList* list);

}  // namespace TKZ5
