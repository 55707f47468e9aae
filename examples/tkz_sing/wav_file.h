#pragma once

// Writes 16-bit mono PCM WAV files through libsndfile.
//
//   std::string error;
//   if (!tkz_sing::WriteWav("out.wav", samples, 48000, &error)) std::fprintf(stderr, "%s\n", error.c_str());
//
// Returns false with libsndfile's reason when the file cannot be opened or written whole.

#include <cstdint>
#include <string>
#include <vector>

namespace tkz_sing {

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate, std::string* error);

}  // namespace tkz_sing
