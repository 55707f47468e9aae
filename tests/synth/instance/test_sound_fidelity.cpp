// How faithfully the engine sings the synthetic test voice, judged on samples alone.
//
// A held vowel against the voice's own recordings (read from the data file the voice builder wrote):
// each harmonic's level by a direct DFT at its frequency (tests/support/harmonic_levels.h), summed per
// band (0-0.5, 0.5-1, 1-2 and 2-4 kHz). Neutral controls: every control curve at its default and the
// voice's parameters at 0, the note sung flat (curve 17) so that its fundamental is the note's, as a host
// sends it. The note's dynamics (0.5) lie between the voice's two recorded layers (0.4 and 0.8): the
// engine sings the softer recording and moves it to 0.5 with the voice's timbre model, so the recording
// it should give back is the two recordings of that key interpolated in dB at 0.5. The render loop then
// applies its output gain, log10(9 c + 1) x ((d - 0.5) x 0.98 + 0.5) with curve 2 at c = 0.5 and the
// note's dynamics d = 0.5. A transposed note keeps that recording's spectral envelope at the harmonics it
// now sings, 6 dB louder per octave up, as a transposition is (the envelope: harmonic levels joined over
// frequency, its shape from the voice's lowest recording of the vowel, where harmonics lie closest).
// Sung below the voice's lowest recording, the renderer darkens the voice on purpose (the further below,
// the lower its excitation slope curve and the more its formants shift): such a note is held only to
// stay below the envelope, never above it.
//
// A plosive: the sung "k a" after a rest holds a quiet closure and releases it in a burst.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "api/output_block.h"
#include "tkz/tkz.h"
#include "support/harmonic_levels.h"
#include "support/nrpn_encoder.h"
#include "support/test_voice_registry.h"
#include "synth/instance/synth_instance.h"
#include "voicedb/unit_chunks.h"

namespace {

using tkz::test::BandLevels;
using tkz::test::HarmonicLevel;
using tkz::test::kBands;

constexpr double kRate = 44100.0;
constexpr int kHop = 256;
constexpr double kTop = 4000.0;  // the test voice sings no harmonic above this
const std::string kVoices = TKZ_TEST_VOICES_DIR;
const double kNeutralGainDb = 20.0 * std::log10(std::log10(9.0 * 0.5 + 1.0) * 0.5);

double HzOfCents(double cents) { return 440.0 * std::pow(2.0, cents / 1200.0); }

// The voice's parameters all 0: no offset of any curve.
constexpr tkz::test::TestVoiceSettings kNeutralVoice{0, 0, 0, 0};

struct SungVowel {
  std::vector<int16_t> held;                     // the middle half of the note's stationary frames
  TKZ5::CDBDataPhUPart* part = nullptr;          // the recording the engine sang there
  double f0 = 0.0;                               // the note's fundamental
};

// One 2-second "a" at a MIDI key, sung flat with every other control neutral.
SungVowel Sing(TKZ5::VoiceRegistry* registry, int key) {
  SungVowel sung;
  TKZ5::SynthInstance instance(registry, nullptr);
  TKZ5::VoiceSetup setup;
  setup.mode = 1;
  if (instance.LoadVoice(setup) != 0 || instance.Start() != 0) return sung;
  tkz::test::NrpnEncoder nrpn;
  nrpn.Quality('5', 0);  // curve 17 below one half: flat contours
  nrpn.Note(tkz::test::NoteSpec().Key(key).Ms(2000).Lyric({"a"}));
  TKZ5::OutputBlock block;
  std::vector<int16_t> samples;
  instance.RenderBlock(nrpn.List(), &block, nullptr);
  samples.insert(samples.end(), block.samples, block.samples + kHop);
  const TKZ5::MidiEventList none{0, nullptr};
  const int planned = instance.PlannedFrameCount();
  for (int n = 1; n <= planned; ++n) {
    instance.RenderBlock(none, &block, nullptr);
    samples.insert(samples.end(), block.samples, block.samples + kHop);
  }
  int first = -1;
  int last = -1;
  for (int f = 0; f < planned; ++f) {
    const TKZ5::FrameSlot* slot = instance.GetTimeline()->FrameSlotAt(f);
    if (slot == nullptr || slot->event == nullptr || slot->event->stationary == 0) continue;
    if (first < 0) first = f;
    last = f;
  }
  instance.Stop();
  if (first < 0 || last - first < 100) return sung;
  const int from = first + (last - first) / 4;
  const int to = last - (last - first) / 4;
  sung.part = instance.GetTimeline()->FrameSlotAt((from + to) / 2)->event->candidate.part;
  // The output lags the frames by one hop.
  sung.held.assign(samples.begin() + (from + 1) * kHop, samples.begin() + (to + 1) * kHop);
  sung.f0 = HzOfCents((key - 69) * 100.0);
  return sung;
}

// The recording's held region (its stationary frames less four at each end), as the data file holds it.
std::vector<int16_t> HeldRecording(const TKZ5::CDBDataPhUPart& part) {
  constexpr int kLead = 8 + 4;
  const int64_t frames = part.frameCount - 2 * kLead;
  std::vector<int16_t> samples(static_cast<size_t>(std::max<int64_t>(frames, 0) * kHop));
  std::ifstream file(kVoices + "/testvoice/testvoice.ddb", std::ios::binary);
  file.seekg(part.samplePosition + 2 * int64_t{kHop} * kLead);
  file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  if (!file) samples.clear();
  return samples;
}

// The recordings of the sung part's key at the voice's two dynamics, interpolated in dB at `dynamics`.
std::vector<HarmonicLevel> RecordedAt(TKZ5::CDBDataPhUPart& part, double dynamics) {
  auto* unit = dynamic_cast<TKZ5::CDBDataPhU*>(part.GetParent());
  std::vector<std::pair<double, std::vector<HarmonicLevel>>> layers;
  for (int i = 0; unit != nullptr && i < unit->GetChildCount(); ++i) {
    const TKZ5::CDBDataPhUPart* sibling = unit->PartAt(i);
    if (sibling == nullptr || sibling->keyPitch != part.keyPitch) continue;
    layers.emplace_back(sibling->dynamics,
                        tkz::test::MeasureHarmonics(HeldRecording(*sibling), kRate, HzOfCents(part.keyPitch), kTop));
  }
  if (layers.size() != 2 || layers[0].second.size() != layers[1].second.size()) return {};
  if (layers[0].first > layers[1].first) std::swap(layers[0], layers[1]);
  const double w = (dynamics - layers[0].first) / (layers[1].first - layers[0].first);
  std::vector<HarmonicLevel> out = layers[0].second;
  for (size_t k = 0; k < out.size(); ++k) out[k].db += w * (layers[1].second[k].db - out[k].db);
  return out;
}

struct HeldCase {
  int key;          // MIDI key of the note
  bool belowVoice;  // below the voice's lowest recording
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << "key " << c.key << (c.belowVoice ? " (below the voice)" : ""); }

class HeldVowelFidelity : public ::testing::TestWithParam<HeldCase> {
 protected:
  static void SetUpTestSuite() { registry_ = tkz::test::TestVoiceRegistry::Open(kVoices, kNeutralVoice); }
  static void TearDownTestSuite() {
    tkz::test::TestVoiceRegistry::Close();
    registry_ = nullptr;
  }
  static inline TKZ5::VoiceRegistry* registry_ = nullptr;
};

TEST_P(HeldVowelFidelity, HarmonicLevelsFollowTheRecording) {
  ASSERT_NE(registry_, nullptr);
  const int key = GetParam().key;
  const SungVowel sung = Sing(registry_, key);
  ASSERT_NE(sung.part, nullptr);
  ASSERT_FALSE(sung.held.empty());
  const std::vector<HarmonicLevel> recorded = RecordedAt(*sung.part, 0.5);
  ASSERT_GT(recorded.size(), 3u);

  const double recordedF0 = HzOfCents(sung.part->keyPitch);
  const bool atKey = std::fabs(sung.f0 / recordedF0 - 1.0) < 1e-4;
  const std::vector<HarmonicLevel> got = tkz::test::MeasureHarmonics(sung.held, kRate, sung.f0, kTop);
  std::vector<HarmonicLevel> want;
  if (atKey) {
    want = tkz::test::EnvelopeAtHarmonics(recorded, got, kNeutralGainDb);
  } else {
    // Moved to other harmonics, the recording is read along its envelope; a recording at a high key
    // samples that envelope sparsely (440 Hz apart at A4), so its shape is taken from the voice's
    // lowest recording of the vowel (110 Hz apart), laid at the sung recording's own level.
    auto* unit = dynamic_cast<TKZ5::CDBDataPhU*>(sung.part->GetParent());
    ASSERT_NE(unit, nullptr);
    const std::vector<HarmonicLevel> dense = RecordedAt(*unit->PartAt(0), 0.5);
    ASSERT_GT(dense.size(), recorded.size() - 1);
    double offset = 0.0;
    for (const HarmonicLevel& h : recorded) offset += h.db - tkz::test::EnvelopeAt(dense, h.frequency);
    offset /= static_cast<double>(recorded.size());
    // The transposition's 6 dB per octave and the render loop's neutral gain.
    want = tkz::test::EnvelopeAtHarmonics(dense, got, offset + 6.0 * std::log2(sung.f0 / recordedF0) + kNeutralGainDb);
  }
  const BandLevels gotBands = tkz::test::BandLevelsOf(got);
  const BandLevels wantBands = tkz::test::BandLevelsOf(want);
  const double tolerance = atKey ? 2.0 : 4.0;
  for (size_t b = 0; b < kBands; ++b) {
    if (std::isnan(wantBands[b])) continue;  // no harmonic in the band
    const std::string where = "band " + std::to_string(static_cast<int>(tkz::test::kBandEdges[b])) + "-" +
                              std::to_string(static_cast<int>(tkz::test::kBandEdges[b + 1])) + " Hz, key " +
                              std::to_string(key) + " sung from the recording at " +
                              std::to_string(static_cast<int>(sung.part->keyPitch)) + " cents";
    if (GetParam().belowVoice) {
      EXPECT_LE(gotBands[b], wantBands[b] + tolerance) << where;
    } else {
      EXPECT_NEAR(gotBands[b], wantBands[b], tolerance) << where;
    }
  }
  if (atKey) {
    EXPECT_NEAR(tkz::test::SeriesLevel(got), tkz::test::SeriesLevel(want), 2.0) << "key " << key;
  }
}

// The voice holds A2, A3 and A4 and sings each note from the nearest of them. A3 (a recorded key) and A3
// moved by -12, -7, -3, +5, +7, +9 and +12 semitones (A2 and A4 at their own recordings, the others moving
// a recording by up to five semitones either way); above the voice, A4's recording moved up by 5, 7, 9
// and 12 semitones; below it, A2's moved down by 5, 7 and 12 semitones.
INSTANTIATE_TEST_SUITE_P(KeysAroundA3, HeldVowelFidelity,
                         ::testing::Values(HeldCase{57, false}, HeldCase{45, false}, HeldCase{50, false},
                                           HeldCase{54, false}, HeldCase{62, false}, HeldCase{64, false},
                                           HeldCase{66, false}, HeldCase{69, false}, HeldCase{74, false},
                                           HeldCase{76, false}, HeldCase{78, false}, HeldCase{81, false},
                                           HeldCase{40, true}, HeldCase{38, true}, HeldCase{33, true}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           return "Key" + std::to_string(info.param.key);
                         });

// The level in dB (re full scale) of samples [from, to), -200 for silence.
double LevelDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  const double mean = to > from ? sum / static_cast<double>(to - from) : 0.0;
  return mean > 0.0 ? 10.0 * std::log10(mean / (32768.0 * 32768.0)) : -200.0;
}

// "k a" on A3 after a rest, as a host sends it (the note placed the decoder's delay ahead, so that its
// consonant is planned before it): the unvoiced frames before the vowel are the closure and, last, the
// burst. The burst stands 20 to 30 dB above the closure before it, as the voice recorded them (its closure
// is 25 dB below its burst); a burst lost to the closure's level, or a closure of digital silence, fails.
TEST(ConsonantBurst, KaReleasesItsClosureInABurst) {
  TKZ5::VoiceRegistry* registry = tkz::test::TestVoiceRegistry::Open(kVoices, kNeutralVoice);
  ASSERT_NE(registry, nullptr);
  struct Closer {
    ~Closer() { tkz::test::TestVoiceRegistry::Close(); }
  } closer;
  TKZ5::SynthInstance instance(registry, nullptr);
  TKZ5::VoiceSetup setup;
  setup.mode = 1;
  ASSERT_EQ(instance.LoadVoice(setup), 0);
  ASSERT_EQ(instance.Start(), 0);
  tkz::test::NrpnEncoder nrpn;
  nrpn.Delay(tkz::test::NrpnEncoder::kDelayBase);
  nrpn.Quality('5', 0);
  nrpn.Note(tkz::test::NoteSpec().Key(57).Ms(600).Lyric({"k", "a"}));
  TKZ5::OutputBlock block;
  TKZ5::FrameInfo info{};
  std::vector<int16_t> samples;
  std::vector<bool> voiced;
  instance.RenderBlock(nrpn.List(), &block, &info);
  const TKZ5::MidiEventList none{0, nullptr};
  const int planned = instance.PlannedFrameCount();
  ASSERT_GT(planned, 3000);
  for (int n = 0; n <= planned; ++n) {
    if (n > 0) instance.RenderBlock(none, &block, &info);
    samples.insert(samples.end(), block.samples, block.samples + kHop);
    voiced.push_back(info.periodPhase >= 0.0f);
  }
  instance.Stop();
  // Block n sounds frame n - 1 and the first half of frame n.
  size_t sound = 0;
  while (sound < voiced.size() && LevelDb(samples, sound * kHop, (sound + 1) * kHop) < -90.0) ++sound;
  size_t vowel = sound;
  while (vowel < voiced.size() && !voiced[vowel]) ++vowel;
  ASSERT_LT(vowel, voiced.size()) << "no vowel";
  ASSERT_GE(vowel, sound + 8) << "no closure before the vowel";
  // The burst: the loudest 128 samples of the last three unvoiced blocks (the next one mixes in the
  // vowel, which opens straight after the burst); the closure: the blocks before.
  double burst = -200.0;
  for (size_t i = (vowel - 3) * kHop; i + 128 <= vowel * kHop; i += 64) burst = std::max(burst, LevelDb(samples, i, i + 128));
  const double closure = LevelDb(samples, (sound + 2) * kHop, (vowel - 3) * kHop);
  EXPECT_GE(burst - closure, 20.0) << "burst " << burst << " dB, closure " << closure << " dB";
  EXPECT_LE(burst - closure, 30.0) << "burst " << burst << " dB, closure " << closure << " dB";
}

}  // namespace
