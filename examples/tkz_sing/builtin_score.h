#pragma once

// The score tkz-sing sings without --score: eleven notes over about 8.6 s between A3 and A4 (the range
// our test voice was recorded in), with the vowels a i u e o and the consonants n, g, k and s, legato
// runs (a note starting where the one before ends), two rests and a last note long enough for vibrato. Its notes are kept as score text, so
// they pass through the same parser as a file; two of them are then voiced beyond what the text says:
// one growls, one sings with a recorded attack and release from the multiphone database.
//
//   std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
//   notes[tkz_sing::kBuiltinGrowlNote].growl   // > 0

#include <cstddef>
#include <string_view>
#include <vector>

#include "score_text.h"

namespace tkz_sing {

// The notes' text: every note plain.
std::string_view BuiltinScoreText();

// The growl note (D4 "s a", in the middle of a legato run) and its amount, and the multiphone note (the
// first, A3 "k a" after a rest: the pitch the multiphone samples were recorded at, and room before it
// for the recorded attack, which starts the note up to 0.2 s early).
inline constexpr size_t kBuiltinGrowlNote = 2;
inline constexpr int kBuiltinGrowlAmount = 127;
inline constexpr size_t kBuiltinMultiphoneNote = 0;

// The notes of the text with the growl and the multiphone note marked.
std::vector<ScoreNote> BuiltinScoreNotes();

}  // namespace tkz_sing
