/*
 * Checks, before singing, that the engine loaded the voice and that the voice has every phoneme of
 * every score note, returning an empty string or one message. VoicePhonemes asks the engine twice:
 * once for the count, then to fill a buffer of that size. CheckLyrics puts the names in a set and
 * reports the first note, in score order, that holds an unknown phoneme.
 */
#include "lyric_check.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tkz_sing {

namespace {

// The voice's phoneme names, or false when the engine has none to give (the voice did not load).
bool VoicePhonemes(TKZ5::IManager* manager, std::vector<std::string>* names) {
  // A null buffer of size 0 asks only for the count; a negative count means the voice has none to
  // give.
  const int32_t count = GLN_TKZ_GetVoicePhonemes(manager, kVoiceBank, kVoiceProgram, nullptr, 0);
  if (count < 0) return false;
  std::vector<TKZ5::VoicePhoneme> phonemes(static_cast<size_t>(count));
  const int32_t listed = GLN_TKZ_GetVoicePhonemes(manager, kVoiceBank, kVoiceProgram, phonemes.data(), count);
  // A second count that differs from the first is treated like no phonemes at all.
  if (listed != count) return false;
  for (const TKZ5::VoicePhoneme& phoneme : phonemes) {
    // strnlen stops at the field's size, so a name that fills the field without a terminator is
    // still read whole.
    names->emplace_back(phoneme.name, strnlen(phoneme.name, sizeof phoneme.name));
  }
  return true;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  // Separates names with single spaces, so {"k", "a"} gives "k a".
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace

std::string CheckLyrics(TKZ5::IManager* manager, const HostCatalogue& catalogue, const std::vector<ScoreNote>& notes,
                        const std::string& scoreName) {
  std::vector<std::string> names;
  if (!VoicePhonemes(manager, &names)) {
    return "the voice " + catalogue.VoiceName() + " (" + catalogue.VoicePath() + ") or the common database (" +
           catalogue.CommonPath() + ") could not be loaded; nothing was sung";
  }
  const std::set<std::string> known(names.begin(), names.end());
  const std::string score = scoreName.empty() ? "the built-in score" : scoreName;
  for (const ScoreNote& note : notes) {
    const auto unknown = std::find_if(note.phonemes.begin(), note.phonemes.end(),
                                      [&known](const std::string& phoneme) { return known.count(phoneme) == 0; });
    // Every phoneme of this note is known, so the check moves on to the next note.
    if (unknown == note.phonemes.end()) continue;
    return score + ", line " + std::to_string(note.line) + ": the voice " + catalogue.VoiceName() +
           " has no phoneme \"" + *unknown + "\" (its phonemes: " + Joined(names) + ")";
  }
  return {};
}

}  // namespace tkz_sing
