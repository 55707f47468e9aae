// Writes seeds for fuzz_kliv_offline into <folder>/fuzz_kliv_offline/: inputs that the target's reader
// (a FuzzedDataProvider, which takes every value from the end of the input) turns into the requests
// named below: tones of a few lengths, rates and channel counts, with and without the slow/fast split,
// a time stretch, a time map, a spectral-shape table and the second output. Each is made by writing
// the values in the order the target reads them and reversing the bytes.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/seed_files.h"

namespace {

// The values of one request in the order the target reads them.
class Request {
 public:
  void Bool(bool value) { Byte(value ? 1 : 0); }
  // A value read as an integer in [min, max]: as many bytes as the range needs, the highest first.
  void IntInRange(int64_t value, int64_t min, int64_t max) {
    const uint64_t range = static_cast<uint64_t>(max - min);
    const uint64_t offset = static_cast<uint64_t>(value - min);
    int bytes = 0;
    while (bytes < 8 && (range >> (8 * bytes)) > 0) ++bytes;
    for (int b = bytes - 1; b >= 0; --b) Byte(static_cast<uint8_t>(offset >> (8 * b)));
  }
  // A float in [min, max] at the fraction `at` of the range.
  void FloatInRange(double at) { IntInRange(static_cast<int64_t>(at * 4294967295.0), 0, 4294967295LL); }
  // A float or double over its whole range read as 0 (the only small value such a read gives).
  void WholeRangeZero(bool isDouble) {
    Bool(true);
    if (isDouble) {
      IntInRange(0, 0, INT64_MAX);  // eight bytes
    } else {
      IntInRange(0, 0, 4294967295LL);
    }
  }
  // A float or double over its whole range read as a huge positive value (the smallest step above 0).
  void WholeRangeHuge(bool isDouble) {
    Bool(true);
    if (isDouble) {
      for (int b = 0; b < 7; ++b) Byte(0);
      Byte(1);
    } else {
      IntInRange(1, 0, 4294967295LL);
    }
  }
  void Zeros(size_t count) { read.insert(read.end(), count, 0); }
  std::vector<uint8_t> Bytes() const { return {read.rbegin(), read.rend()}; }

 private:
  void Byte(uint8_t b) { read.push_back(b); }
  std::vector<uint8_t> read;  // in reading order
};

// The head of every request: the split, the rate, channels, length in frames and the tone's period.
// With `rate` 0 the renderer's own rate is taken.
void Head(Request& r, bool split, int32_t rate, int channels, int frames, double periodAt) {
  r.Bool(split);
  r.Bool(rate == 0);
  if (rate != 0) r.IntInRange(rate, INT32_MIN, INT32_MAX);
  r.IntInRange(channels, 0, 3);
  r.IntInRange(frames, 0, 13230);
  r.FloatInRange(periodAt);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_kliv_offline", &folder)) return status;
  bool ok = true;
  auto save = [&](const std::string& name, const Request& r) {
    ok = tkz_seeds::WriteSeedFile(folder, name, {}, r.Bytes()) && ok;
  };
  // Tones alone: the input ends inside the samples, so they are all the tone and nothing else follows.
  struct Tone {
    const char* name;
    bool split;
    int32_t rate;
    int channels;
    int frames;
    double periodAt;
  };
  const Tone tones[] = {
      {"tone_mono", false, 0, 1, 4410, 0.2},     {"tone_stereo_split", true, 0, 2, 8820, 0.5},
      {"other_rate", false, 22050, 1, 2205, 0.3}, {"no_channels", false, 0, 0, 2205, 0.3},
      {"too_short", false, 0, 1, 300, 0.3},
  };
  for (const Tone& t : tones) {
    Request r;
    Head(r, t.split, t.rate, t.channels, t.frames, t.periodAt);
    save(t.name, r);
  }
  // With the requests' options: one "tone" mark per sample, then the option values.
  {
    Request r;
    Head(r, false, 0, 1, 2205, 0.3);
    r.Zeros(2205);
    r.Bool(true);  // a time stretch, read as a huge value and so the longest the target allows
    r.WholeRangeHuge(false);
    save("stretch", r);
  }
  {
    Request r;
    Head(r, true, 0, 1, 2205, 0.4);
    r.Zeros(2205);
    r.Bool(false);
    r.Bool(true);  // a time map of three points
    r.IntInRange(3, 2, 6);
    r.WholeRangeZero(true);  // (0, 0)
    r.WholeRangeZero(false);
    r.WholeRangeHuge(true);  // (latest, 0): the map holds the start
    r.WholeRangeZero(false);
    r.WholeRangeHuge(true);  // (latest, huge)
    r.WholeRangeHuge(false);
    save("time_map", r);
  }
  {
    Request r;
    Head(r, false, 0, 1, 2205, 0.3);
    r.Zeros(2205);
    r.Bool(false);
    r.Bool(false);
    r.Bool(true);  // a table of one row and one frequency (0 Hz), its value huge
    r.IntInRange(1, 0, 4);
    r.IntInRange(1, 0, 8);
    r.WholeRangeZero(true);
    r.WholeRangeZero(false);
    r.WholeRangeHuge(false);
    r.Bool(true);  // the second output
    save("shape_second_output", r);
  }
  return ok ? 0 : 1;
}
