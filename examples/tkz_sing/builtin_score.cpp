/*
 * Parses the built-in score text with the same parser used for score files, then marks two notes
 * by fixed index: one as growling, one as a multiphone note.
 */
#include "builtin_score.h"

namespace tkz_sing {

std::string_view BuiltinScoreText() {
  return R"(# tkz-sing's built-in score: pitch start(ms) length(ms) phonemes
A3    300  600  k a      # after a short rest (its consonant is heard); recorded attack and release
C4    900  500  n i      # legato from here ...
D4   1400  700  s a      # growls (marked by BuiltinScoreNotes)
E4   2100  500  g o      # ... to here
D4   2600  500  a        # vowel to vowel
C4   3100  900  k u n    # ends on the nasal
# a rest of 500 ms
E4   4500  600  s e
F#4  5100  500  n a      # legato
A4   5600  800  g i
G4   6600  500  k o      # after a rest of 200 ms
A3   7100  1500 s a      # long enough for vibrato
)";
}

std::vector<ScoreNote> BuiltinScoreNotes() {
  std::vector<ScoreNote> notes = ParseScoreText(BuiltinScoreText()).notes;
  // If the parsed text has fewer notes than an index, that note stays unmarked instead of being
  // written out of range.
  if (notes.size() > kBuiltinGrowlNote) notes[kBuiltinGrowlNote].growl = kBuiltinGrowlAmount;
  if (notes.size() > kBuiltinMultiphoneNote) notes[kBuiltinMultiphoneNote].multiphone = true;
  return notes;
}

}  // namespace tkz_sing
