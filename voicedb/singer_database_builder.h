#pragma once

// Writes a singer database from material held in memory: a phonetic dictionary with its groups, and
// recorded unit parts (EpR and RES frame tracks, 16-bit samples) of the stationary, articulation,
// vibrato and voice-quality families, plus timbre frames. The result is the pair of files the engine
// opens: F/S.ddb, the streamed data file with every part's tracks, frames and samples, and F/S.ddi, the
// index of the same tree whose headers carry each chunk's position in F/S.ddb.
//
//   SingerDatabaseBuilder builder("/voices", "alto");
//   builder.AddPhoneme("Sil", true);
//   builder.AddPhoneme("a", false);
//   builder.AddGroup("Vowels", {"a"});
//   UnitPartInput part;                      // lead-in, the phoneme's region, lead-out; 256 samples a frame
//   ...
//   builder.AddStationaryPart("normal", "a", std::move(part));
//   if (builder.Write() != SingerDatabaseBuilder::kOk) std::puts(builder.Error().c_str());
//
// How the files are made: the tree is built with real tracks under every part and written streamed (every
// array's children inline) through a read-write stream, so each part rebuilds its frame offsets, region
// records and sample positions from the file just written, as a reader of that file would; the same tree
// is then written in index framing, each part adding its index data after its children. Region marks come
// from the phoneme classes (ComputePhUPartRegions). The root also writes its side files F/S/singer.inf and
// F/S/epr_templates.txt.
//
// Guarantees:
// - One time axis: EpR frame g of a part (counted over all its regions, lead-in included) is the analysis
//   of the part's samples around sample 256·g; so unit frame i lies at sample position + 2·256·i in the
//   data file. The lead-in and lead-out hold at least kMinimumLeadFrames frames (2,048 samples), so reads
//   around any unit frame stay inside the recording even when the index gives no sample data start.
// - A part's key pitch and preference both hold its recorded pitch in cents (the preference field is what
//   the synthesis reads as the recording's reference pitch).
// - Input is checked whole before any file is opened: inconsistent input returns kBadInput with a reason
//   in Error() and writes nothing. Both files are written under temporary names and renamed when complete.
// - The same input gives the same bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sms/frame.h"

namespace TKZ5 {

class CDBSinger;

// The hop of every track the builder writes: 256 samples at 44,100 Hz.
inline constexpr int kBuilderHopSamples = 256;
inline constexpr int kBuilderSampleRate = 44100;

// One recording of a unit.
struct UnitPartInput {
  using FrameRun = std::vector<std::unique_ptr<CSMSFrame>>;

  float keyPitch = 0.0f;    // cents; also stored as the preference (see above)
  float dynamics = 0.6f;    // 0..1
  float priority = 90.0f;
  // EpR frames per region: the lead-in, one region per phoneme of the unit (per section of a vibrato),
  // the lead-out. Frame times are set by the builder (seconds from the region's start, one hop apart).
  std::vector<FrameRun> regions;
  // RES frames per region, as many regions as `regions`; empty: the part has no "RES" track.
  std::vector<FrameRun> residualRegions;
  // Mono 16-bit samples at 44,100 Hz: exactly 256 per EpR frame.
  std::vector<int16_t> samples;
};

// One section of a vibrato part: its type (0 attack, 1 body, 2 release), the EpR region that holds it
// (1 .. region count - 2) and its time marks, one per half cycle, in seconds from the region's start.
// The builder gives it the region's start time and the part's key pitch as its position.
struct VibratoSectionInput {
  uint8_t type = 1;
  int32_t region = 1;
  std::vector<double> marks;
};

class SingerDatabaseBuilder {
 public:
  // Statuses of the builder's operations.
  static constexpr int kOk = 0;
  static constexpr int kBadInput = 1;    // nothing is written
  static constexpr int kWriteFailed = 2; // no file is left behind
  // Phonemes a dictionary can address (index 255 means "none").
  static constexpr int kMaxPhonemes = 255;
  static constexpr int kMinimumLeadFrames = 8;

  // folder F and singer name S: the files are F/S.ddi and F/S.ddb. Language code as the singer takes it.
  SingerDatabaseBuilder(std::string folder, std::string singerName, uint8_t language = 0);
  ~SingerDatabaseBuilder();
  SingerDatabaseBuilder(const SingerDatabaseBuilder&) = delete;
  SingerDatabaseBuilder& operator=(const SingerDatabaseBuilder&) = delete;

  // The dictionary, in index order, and its groups (members by name).
  void AddPhoneme(const std::string& name, bool unvoiced);
  void AddGroup(const std::string& name, const std::vector<std::string>& members);

  // Units. Each call queues a part; Write checks and writes everything. Parts of one unit are stored in
  // ascending key pitch (and named "0", "1", ... in that order).
  // "voice"/"stationary"/style/<phoneme>: three regions.
  void AddStationaryPart(const std::string& style, const std::string& phoneme, UnitPartInput part);
  // "voice"/"articulation"/chain[0]/["^" + middle ...]/chain.back(): chain.size() + 2 regions.
  void AddArticulationPart(const std::vector<std::string>& chain, UnitPartInput part);
  // "voice"/"vibrato"/type/<unit id>: sections point into the part's EpR regions.
  void AddVibratoPart(const std::string& type, int32_t phuId, UnitPartInput part,
                      std::vector<VibratoSectionInput> sections);
  // "voice"/"vqm"/kind/<unit id>.
  void AddVQMPart(const std::string& kind, int32_t phuId, UnitPartInput part);
  // A frame of the voiced phoneme's timbre model on the axis ("pitch", "dynamics" or "opening"), with its
  // two grid coordinates. Frames of an axis are stored in the order they are added.
  void AddTimbreFrame(const std::string& phoneme, std::unique_ptr<CSMSFrame> frame, float firstCoordinate,
                      float secondCoordinate, const std::string& axis = "pitch");
  // Without a "timbre" child (the reader then makes an empty one). Default: with.
  void SetWithTimbre(bool withTimbre) { withTimbre_ = withTimbre; }

  // Checks the input and writes F/S.ddb and F/S.ddi (creating F and F/S when missing). kOk, kBadInput or
  // kWriteFailed; Error() tells why.
  int Write();
  const std::string& Error() const { return error_; }
  std::string IndexPath() const;
  std::string DataPath() const;

 private:
  struct QueuedPart;
  struct QueuedTimbreFrame;

  bool Check();
  bool CheckPart(const QueuedPart& queued);
  int Fail(int status, std::string reason);
  // The tree of the database, every part holding real tracks and its samples; null when building fails.
  std::unique_ptr<CDBSinger> BuildTree();
  int WriteFiles(CDBSinger& singer);

  std::string folder_;
  std::string singerName_;
  uint8_t language_;
  bool withTimbre_ = true;
  struct Phoneme {
    std::string name;
    bool unvoiced;
  };
  std::vector<Phoneme> phonemes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups_;
  std::vector<QueuedPart> parts_;
  std::vector<QueuedTimbreFrame> timbreFrames_;
  std::string error_;
};

}  // namespace TKZ5
