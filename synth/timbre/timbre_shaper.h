#pragma once

// The timbre shaper of one singer: for every vowel a grid of analysed timbre frames over pitch (cents
// relative to 440 Hz) and dynamics (0..1), each turned into a smoothed spectral curve in dB through its
// peaks. Shaping looks up the curve at the unit's recorded pitch and dynamics and the one at the
// requested pitch and dynamics and applies the difference.
//
//   TimbreShaper shaper(singer, 0);            // the registry builds one per singer
//   if (shaper.IsDeferring()) { ... use the common singer's shaper instead ... }
//   TimbreLookup lookup;
//   shaper.LocateCells(lookup, shaper.GetTable(0), pitchCents, dynamics);
//   float dB = shaper.EnvelopeValueAt(lookup, 1000.0f);
//
// Guarantees: every table is built at construction and never changes afterwards, so lookups allocate
// nothing and may run on any thread; a vowel without timbre frames sets the deferral flag and stops
// the building (the registry then hands out the common singer's shaper). The shaper never owns or
// touches the singer beyond reading it while it builds.

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

namespace TKZ5 {

class CDBSinger;
class CDBTimbreFrame;
class CSMSFrame;
struct FrameParams;
struct FrameSlot;

struct TimbreCell {
  TimbreCell();
  ~TimbreCell();
  TimbreCell(TimbreCell&&) noexcept;
  TimbreCell& operator=(TimbreCell&&) noexcept;

  bool Empty() const { return source == nullptr; }

  const CDBTimbreFrame* source = nullptr;  // not owned; null marks an empty cell
  std::unique_ptr<CSMSFrame> frame;        // a copy of the source's frame with its peak-envelope curve
};

struct VowelTimbreTable {
  int32_t phonemeIndex = -1;
  std::vector<float> pitchAxis;     // ascending, cents
  std::vector<float> dynamicsAxis;  // ascending
  std::vector<std::vector<TimbreCell>> cells;  // [pitch][dynamics]

  int32_t PitchCount() const { return static_cast<int32_t>(pitchAxis.size()); }
  int32_t DynamicsCount() const { return static_cast<int32_t>(dynamicsAxis.size()); }
};

// The cells around a (pitch, dynamics) point and the weights toward the next row and column.
struct TimbreLookup {
  float pitchWeight = 0.0f;
  float dynamicsWeight = 0.0f;
  const TimbreCell* base = nullptr;
  const TimbreCell* nextPitch = nullptr;
  const TimbreCell* nextDynamics = nullptr;
  const TimbreCell* nextBoth = nullptr;
};

// What shaping a voiced frame remembers for the unvoiced correction that follows: the two tables, the
// unit's recorded pitch and dynamics and the weight between the tables. One per synthesis instance, so
// engines sharing a singer's shaper do not see each other's state.
struct TimbreMemory {
  int32_t firstTable = 0;
  int32_t secondTable = 0;
  float sourcePitch = -FLT_MAX;     // cents; none yet
  float sourceDynamics = 10000.0f;  // none yet
  float positionWeight = 0.0f;
};

class TimbreShaper {
 public:
  static constexpr float kPitchMergeTolerance = 75.0f;     // cents
  static constexpr float kDynamicsMergeTolerance = 0.15f;
  // "Nothing remembered yet" for the remembered source dynamics.
  static constexpr float kUnsetDynamics = 10000.0f;

  // Builds one table per member of the singer's "Vowels" group (only the first with the one-vowel
  // flag, which also sets the deferral flag). A singer without the group yields no tables and defers.
  TimbreShaper(CDBSinger* singer, uint8_t oneVowel);
  ~TimbreShaper();
  TimbreShaper(const TimbreShaper&) = delete;
  TimbreShaper& operator=(const TimbreShaper&) = delete;

  // Fills a table whose phoneme index is set: 0, or 1 when the vowel has no timbre frames.
  int LoadTimbreTable(VowelTimbreTable& table);
  // Adds the peak-envelope curve (dB over 0..1 of the Nyquist range) to a frame that has none.
  void BuildPeakEnvelope(CSMSFrame& frame) const;
  void LocateCells(TimbreLookup& lookup, const VowelTimbreTable& table, float pitch, float dynamics) const;
  float EnvelopeValueAt(const TimbreLookup& lookup, float frequency) const;
  static void SortAxis(float* values, int32_t count);

  // The EpR set of the frame at (x, y) blended from the table's cells into `frame` (nothing for a
  // table without cells). Uses the first two work frames.
  void InterpolateTimbreFrame(const VowelTimbreTable& table, CSMSFrame& frame, float x, float y);
  // Copies the EpR values of the source into the destination: excitation, EpR resonance, the first
  // min(limiting, source, destination) listed resonances and the residual envelope's point values.
  static void CopyEpRParameters(CSMSFrame& destination, const CSMSFrame& limiting, const CSMSFrame& source);
  // Builds the tables again from the singer (the previous tables are freed first).
  void RebuildTables();
  static void FreeTable(VowelTimbreTable& table);
  static int32_t NearestPitchIndex(const VowelTimbreTable& table, float x);
  static int32_t NearestDynamicsIndex(const VowelTimbreTable& table, float x);
  static int32_t FloorPitchIndex(const VowelTimbreTable& table, float x);
  static int32_t FloorDynamicsIndex(const VowelTimbreTable& table, float x);

  CDBSinger* GetSinger() const { return singer_; }
  bool IsDeferring() const { return deferring_ != 0; }
  int32_t GetTableCount() const { return static_cast<int32_t>(tables_.size()); }
  const VowelTimbreTable& GetTable(int32_t index) const { return tables_[static_cast<size_t>(index)]; }
  float GetNyquist() const { return nyquist_; }
  int32_t GetDefaultTableIndex() const { return defaultTable_; }

  // ---- shaping frames (synth/timbre/timbre_application.cpp) ----
  // Adds the timbre change from the unit's recorded pitch and dynamics to the target's (the first two
  // fields of `target`) to the frame's resonance amplitudes or peak magnitudes, blending the two
  // phonemes' tables along the event for a two-phoneme unit; with `remember` the state the unvoiced
  // correction needs goes into `memory`. Nothing without a unit part or without tables. The A4
  // frequency has no influence.
  void ApplyToFrame(CSMSFrame& frame, int32_t frameIndex, const FrameSlot& slot, const FrameParams& target,
                    uint8_t apply, uint8_t remember, float a4, TimbreMemory& memory) const;
  // The same change, limited to 10 dB at 0 Hz rising to 15 dB from 1500 Hz on and stepped every 500 to
  // 1500 Hz (at least one bin), on the frame's two spectrum arrays from the unit's recorded pitch up,
  // with the remembered state (the slot's unit part fills what was not remembered yet).
  void ApplyPitchToFrame(CSMSFrame& frame, int32_t frameIndex, const FrameSlot& slot, const FrameParams& target,
                         float a4, const TimbreMemory& memory) const;
  // The table of a phoneme, or the default table.
  int32_t TableOf(int32_t phoneme) const;

 private:
  void BuildTables(uint8_t oneVowel);

  uint8_t deferring_ = 0;
  float sampleRate_ = 44100.0f;
  float nyquist_ = 22050.0f;
  float pitchTolerance_ = kPitchMergeTolerance;
  float dynamicsTolerance_ = kDynamicsMergeTolerance;
  CDBSinger* singer_;
  std::vector<VowelTimbreTable> tables_;
  int32_t defaultTable_ = 0;
  std::unique_ptr<CSMSFrame> workFrames_[4];
};

}  // namespace TKZ5
