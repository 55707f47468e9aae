#pragma once

// The synthetic voices that tests and the demo sing with, and the variants other tests need. Every
// voice is written by the singer-database builder (voicedb/singer_database_builder.h) from audio made
// by tools/test_voices/voice_synthesis.h, so its frames describe its samples. Same options, same bytes.
//
// The main set (WriteTestVoices, run by tools/make_test_voices and the CTest fixture "TestVoices"):
//   OUTDIR/testvoice/testvoice.{ddi,ddb}  the singing voice (VoiceOptions{} below)
//   OUTDIR/common/common.{ddi,ddb}        the common singer: vibratos and one vowel's timbre
//   OUTDIR/common/VQM.vdb                 voice-quality samples, beside the common singer
//   OUTDIR/kliv/kliv.dat                  the compact multiphone database of tools/kliv_fixture.h
//   OUTDIR/vibstyle/kliv.dat              the vibrato-style database of tools/kliv_fixture.h
// Tests find it through the compile definition TKZ_TEST_VOICES_DIR.
//
// A variant is one call, e.g. a voice without timbre and with short stationary parts:
//   VoiceOptions options;
//   options.withTimbre = false;
//   options.shortStationary = true;
//   WriteTestVoice(folder, options);   // folder/testvoice.{ddi,ddb}
//
// Contents of a voice (VoiceOptions{}):
// - dictionary Sil, a i u e o, n g (voiced), k s (unvoiced); groups "Silence" {Sil}, "Vowels" {a i u e o},
//   "Nasals" {n}, "VoicedPlosives" {g}, "UnvoicedPlosives" {k}, "UnvoicedFricatives" {s};
// - "stationary"/"normal": one unit per vowel and n, parts at kStationaryKeys x kDynamics, 40 frames
//   between an 8-frame lead-in and lead-out;
// - "articulation": [Sil C], [Sil V], [C V], [V Sil], [V V'] (every pair, V' = V too), [V C], parts at
//   kArticulationKeys with the lower of kDynamics, regions lead-in (8), first (10), second (10), lead-out
//   (8); plosives hold a quiet closure (25 dB below their burst) and are released in a burst of one
//   frame, at the end of the plosive's region when it ends the unit and at the start of the next
//   phoneme's region otherwise (the boundary's smoothing leaves the burst as it is);
// - "timbre": per voiced phoneme "pitch" frames at kStationaryKeys x kDynamics (first coordinate the
//   pitch, second the dynamics), in ascending pitch, the lower dynamics first;
// - "voice"/"vqm"/"GROWL": one unit (id 0) with two parts at kArticulationKeys, 24 frames each and no
//   lead regions (the growl reader takes the whole recording from the sample position).
// Every key pitch is the recorded pitch in cents (relative to 440 Hz). The voice sings louder the higher
// and the stronger it sings (tools/test_voices/voice_synthesis.h: 6 dB per octave, 12 dB over the
// dynamics range), so a recording moved to another key sounds like the one made there; a forte "a" at
// 220 Hz peaks near -6 dBFS.

#include <cstdint>
#include <string>
#include <vector>

namespace tkz::testvoices {

inline constexpr float kStationaryKeys[] = {-2400.0f, -1200.0f, 0.0f};
inline constexpr float kArticulationKeys[] = {-600.0f, 0.0f};
inline constexpr float kDynamics[] = {0.4f, 0.8f};
inline constexpr int kLeadFrames = 8;
inline constexpr int kStationaryFrames = 40;
inline constexpr int kShortStationaryFrames = 12;
inline constexpr int kArticulationRegionFrames = 10;

struct VoiceOptions {
  std::string name = "testvoice";      // the files are <folder>/<name>.{ddi,ddb}
  uint8_t language = 0;
  std::vector<std::string> vowels = {"a", "i", "u", "e", "o"};  // a subset makes a smaller voice
  bool withTimbre = true;
  bool withGrowl = true;
  // Stationary parts of kShortStationaryFrames (below the planners' 20-frame join window).
  bool shortStationary = false;
  // A three-phoneme unit a -> k -> o ("articulation"/"a"/"^k"/"o"; needs "a" and "o" among the vowels):
  // regions lead-in, a, k, k, o, lead-out, so [a k] owns region records 0, 1 and [k o] records 2, 3.
  bool threePhonemeUnit = false;
  // More phoneme classes: w (Semivowels), r (Liquids), z (VoicedFricatives), ts (UnvoicedAffricates),
  // dz (VoicedAffricates), h (Whisper), each with [Sil X], [X V] and [V X] for the first vowel.
  bool extraPhonemeClasses = false;
  // A very small voice (fuzz seeds, quick tests): Sil, the first vowel and k; one stationary part of the
  // vowel and [Sil V], [V Sil], [V k] at the last articulation key; no timbre, no growl.
  bool minimal = false;
  // A second voice (e.g. another program of the same bank) sings elsewhere and sounds other.
  float pitchOffset = 0.0f;   // cents added to every key
  float formantScale = 1.0f;
};

// A second voice for the same bank as the main one (another program): "testvoice2", vowels a and o, keys
// 50 cents higher, formants 8 % higher; timbre and growl as the main voice.
VoiceOptions SecondVoiceOptions();

struct CommonOptions {
  std::string name = "common";
  bool withTimbre = true;
  // "vibrato"/<type> for each type: one unit (id 0) with parts at kVibratoKeys, sections attack, body
  // and release, time marks one per half cycle.
  std::vector<std::string> vibratoTypes = {"normal", "extreme", "fast", "slight"};
};
inline constexpr float kVibratoKeys[] = {-1200.0f, 0.0f};

struct VqmOptions {
  // Kind value of each kind chunk; a value other than 2 and 3 makes the reader skip the kind.
  int32_t growlKind = 1;
  int32_t tenseKind = 2;
  int32_t breathKind = 3;
  bool withGrowl = true;
  bool withTense = true;
  bool withBreath = true;
  int samplesPerKind = 2;
};

// Each returns 0, or the builder's status (1 bad input, 2 write failure) with the reason in *error.
int WriteTestVoice(const std::string& folder, const VoiceOptions& options = {}, std::string* error = nullptr);
int WriteCommonVoice(const std::string& folder, const CommonOptions& options = {}, std::string* error = nullptr);
// "VQM.vdb" at the path: a "VQM " root with the kinds "GROWL", "TENSE", "BRWSP", each holding "VQMs"
// samples (parameter: the sample's F0 in Hz; "WAV": its audio in frame 0; "SMS": its frames).
int WriteVqmDatabase(const std::string& path, const VqmOptions& options = {}, std::string* error = nullptr);
// The main set under outdir (see above).
int WriteTestVoices(const std::string& outdir, std::string* error = nullptr);

}  // namespace tkz::testvoices
