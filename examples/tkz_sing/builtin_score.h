#pragma once

// The score tkz-sing sings without --score: eleven notes over about 8 s between A3 and A4 (the range
// our test voice was recorded in), with the vowels a i u e o and the consonants n, g, k and s, legato
// runs (a note starting where the one before ends) and two rests. It is kept as score text, so it
// passes through the same parser as a file.

#include <string_view>

namespace tkz_sing {

std::string_view BuiltinScoreText();

}  // namespace tkz_sing
