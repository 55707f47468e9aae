#include "wav_file.h"

#include <sndfile.h>

namespace tkz_sing {

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    if (error != nullptr) *error = std::string("cannot write ") + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const auto count = static_cast<sf_count_t>(samples.size());
  const bool whole = sf_write_short(file, samples.data(), count) == count;
  if (!whole && error != nullptr) *error = std::string("cannot write ") + path + ": " + sf_strerror(file);
  const bool closed = sf_close(file) == 0;
  if (whole && !closed && error != nullptr) *error = std::string("cannot close ") + path;
  return whole && closed;
}

}  // namespace tkz_sing
