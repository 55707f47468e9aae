#pragma once

// F0 from the spectral peaks of each frame (F0 mode 1, and the second stage of mode 2). The tracker
// keeps the peaks that stand out, proposes candidate fundamentals (the running trend, a linear
// extrapolation, sub-multiples of the two strongest peaks), scores each with a two-way mismatch error
// between predicted harmonics and measured peaks, refines the best three on a fine grid and decides
// voicing from the error, the control channels and the frame's time-domain features. A pass over the
// last frames removes octave jumps and one-frame gaps, so a frame's final pitch is written `lookahead`
// frames (1, or 5 with the extended rules) after its analysis.
//
//   CandidateF0Tracker tracker(&parameters, 44100.0f);   // or (TrackerSettings{...}, 44100.0f)
//   // per frame, slots[0 .. Delay()] oldest first, slots[Delay()] the newest analysed frame:
//   tracker.minF0 = lower; tracker.maxF0 = upper;        // the owner may set the bounds each call
//   float pitch = 0.0f;
//   tracker.Process(slots, &pitch, frameTime);           // final pitch of slots[Delay() - Lookahead()]
//   if (tracker.snapshotActive) { /* re-run Process backwards over the held frames, then: */
//                                 tracker.EndSnapshot(); }
//
// What the driver can rely on:
// - Process reads the peaks, power spectrum and feature block (words 1, 2, 3, 7) of slots[Delay()]
//   (slots[Lookahead()] during a snapshot pass) and of slots[0] (word 3). It writes the Pitch bit,
//   the pitch (Hz, 0 = unvoiced) and feature word 9 (the error) of frame A = slots[Delay() -
//   Lookahead()] (final) and of frame B, the slot after A (provisional: the best candidate, replaced
//   when B becomes A); in a snapshot pass frames A and B are slots[0] and slots[1]. Feature word 5 of
//   the newest frame may receive the noise measure. Slots without a frame are never written.
// - The peak table's fourth field is read as the peak's continuation count (-1: no predecessor).
// - Nothing is allocated per frame except during a snapshot (its records) and when a trace is written.
// - Any finite or non-finite spectrum gives a pitch of 0 or a finite pitch within the bounds' reach;
//   peaks are never read past the slot's peak count, bins never past its bin count.

#include <cstdio>
#include <memory>
#include <vector>

#include "npw/analysis/salience_analyser.h"

class SynthesisParameterSet;
struct FrameSlot;

// The settings the tracker reads once, at construction: from the parameter set's scalar channels
// 95 (hold), 96 (hold frames), 97 and 98 (bounds of a snapshot pass, times the trend), 125 or track 52
// at time 0 (extended post-processing), 127 (whitened peak levels), channels 12, 13, 14 at time 0
// (bounds and default F0) and 26, 27 at time 0 (the candidate level-shape tests).
struct TrackerSettings {
  static constexpr int kMaxHoldFrames = 64;

  int holdEnabled = 0;
  int holdFrames = 10;
  float snapshotLowFactor = 0.95f;
  float snapshotHighFactor = 1.05f;
  int extendedPost = 0;
  int whitenLevels = 0;
  float minF0 = 40.0f;
  float defaultF0 = 75.0f;
  float maxF0 = 1000.0f;
  float levelRiseLimit = 25.0f;  // channel 26
  float levelBumpLimit = 40.0f;  // channel 27

  static TrackerSettings From(const SynthesisParameterSet* parameters);
};

// The channels read at each frame's time. Without a parameter set: the set's defaults.
struct TrackerControls {
  float fallbackF0 = 75.0f;        // channel 13
  float errorLimit = 20.0f;        // channel 15: larger errors are unvoiced
  float enabled = 1.0f;            // channel 20: 0 writes channel 13 and searches nothing
  float loudestLimit = 3000.0f;    // channel 22: a loudest item above it is unvoiced
  float crossingGate = 0.25f;      // channel 23
  float crossingLimit = 0.15f;     // channel 24
  float levelGate = 0.000005f;     // channel 25
  float balanceTest = 1.0f;        // channel 28

  static TrackerControls At(const SynthesisParameterSet* parameters, double time);
};

struct TrackerCandidate {
  float frequency = 0.0f;
  float error = 0.0f;
};

struct TrackerRecord {
  TrackerCandidate best[3];  // ascending error after a search
  float pitch = 0.0f;        // Hz, 0 = unvoiced
  float error = 0.0f;
};

// k = trunc(value / step + 0.5), at least 1; returns k x step.
float RoundToHarmonic(float value, float step);

class CandidateF0Tracker {
 public:
  static constexpr int kMaxCandidates = 40;
  static constexpr int kMaxItems = 1500;

  struct Item {
    float frequency = 0.0f;
    float level = 0.0f;
  };

  CandidateF0Tracker(const SynthesisParameterSet* parameters, float rate);
  CandidateF0Tracker(const TrackerSettings& settings, float rate);
  CandidateF0Tracker(const CandidateF0Tracker&) = delete;
  CandidateF0Tracker& operator=(const CandidateF0Tracker&) = delete;

  // Writes one line per search ("time\t\tf=e\tf=e\tf=e", best first) to the stream; null detaches.
  void AttachTrace(std::FILE* stream) { trace = stream; }

  // The per-frame step; *out receives the final pitch written to frame A (0 when unvoiced; in a
  // snapshot pass the fallback F0). Returns 0.
  int Process(FrameSlot* slotList, float* out, double frameTime);
  int Process(FrameSlot* slotList, float* out, double frameTime, const TrackerControls& controls);

  // Analyses the slot into records[count - 1] (needs count >= 3).
  void Search(TrackerRecord* records, int count, FrameSlot& slot, float prediction, const TrackerControls& controls);
  // Corrects the pitch of records count - 2 .. count - 5 (needs count >= 6).
  void PostProcess(TrackerRecord* records, int count);
  void MismatchError(TrackerCandidate* candidate, float loudest) const;
  int CheckCandidate(float f) const;
  int AddCandidate(float f);
  void OrderItems();
  float LoudestItemLevel(int* index) const;
  // Copies itemCount values into the item levels; the array is freed. Nothing when null.
  void SetItemLevels(std::unique_ptr<int[]> levels);
  void BeginSnapshot();
  void EndSnapshot();
  int NearestCandidateFrom(float x, int start) const;
  void Release();

  int Delay() const { return delay; }
  int Lookahead() const { return lookahead; }
  const TrackerRecord& History(int index) const { return history[index]; }
  int HistoryLength() const { return historyLength; }
  const TrackerCandidate& Candidate(int index) const { return candidate[index]; }
  const Item& ItemAt(int index) const { return item[index]; }
  int ItemOrder(int index) const { return itemOrder[index]; }

  SalienceAnalyser lag;
  std::FILE* trace = nullptr;
  int extendedPost = 0;
  const SynthesisParameterSet* parameters = nullptr;
  FrameSlot* slots = nullptr;
  float nyquist = 22050.0f;
  double time = 0.0;
  int delay = 1;
  int lookahead = 1;
  std::vector<TrackerRecord> history;
  int historyLength = 0;
  int candidateCount = 0;
  TrackerCandidate candidate[kMaxCandidates];
  int voicedRun = 0;
  float trendF0 = 0.0f;
  float trendDeviation = 0.0f;
  std::vector<Item> item;
  int itemCount = 0;
  std::vector<int> itemOrder;
  std::vector<int> lowOrder;
  float fallbackF0 = 0.0f;
  float minF0 = 40.0f, defaultF0 = 75.0f, maxF0 = 1000.0f;
  int holdEnabled = 0;
  int holdFrames = 0;
  int snapshotActive = 0;
  float savedTrendF0 = 0.0f, savedTrendDeviation = 0.0f;
  std::vector<TrackerRecord> snapshot;
  int snapshotLength = 0;
  float savedFallbackF0 = 0.0f;
  int savedVoicedRun = 0;
  int voicedFrames = 0;
  float lastVoicedF0 = 0.0f;

 private:
  void Refine(TrackerCandidate* c, float from, float to) const;
  void WriteFramePitches(FrameSlot& a, const TrackerRecord& final, FrameSlot& b, const TrackerRecord& provisional);

  TrackerSettings settings_;
  std::vector<float> peakLevel_;  // the search's peak levels (whitened when asked), by peak index
};
