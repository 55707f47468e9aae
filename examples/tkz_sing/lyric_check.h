#pragma once

// Before singing, tkz-sing makes sure that the voice can sing the score: the engine leaves a note whose
// lyric holds a phoneme the voice lacks silent (a typo "zz", or "x" in "k x a"), a voice whose
// database could not be loaded sings nothing at all, and without the common database it sings no
// vibrato, all without a word. The check asks the engine
// for the voice's phonemes (GLN_TKZ_GetVoicePhonemes) once the manager is initialised.
//
//   const std::string problem = tkz_sing::CheckLyrics(manager, catalogue, notes, "song.score");
//   if (!problem.empty()) { /* tell the user, sing nothing */ }
//
// Only include/ is used.

#include <string>
#include <vector>

#include "host_catalogue.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace tkz_sing {

// Empty when the catalogue's voice loaded and knows every phoneme of every note; otherwise one line for
// the user: the voice (or common database) that could not be loaded, or the score line (of `scoreName`; an empty name is
// the built-in score) and the first phoneme there that the voice lacks, with the phonemes it has.
std::string CheckLyrics(TKZ5::IManager* manager, const HostCatalogue& catalogue, const std::vector<ScoreNote>& notes,
                        const std::string& scoreName);

}  // namespace tkz_sing
