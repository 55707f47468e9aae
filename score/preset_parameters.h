#pragma once

// The expression presets of a note: 31 tuning values and a pair of flags that the note planners read
// when they shape pitch and loudness contours and consonant timing. A record starts from one of five
// default sets (preset types 0..4); note-message fields 80..91 overwrite twelve values of the note
// being assembled, and every commit returns the record to the type-0 defaults.
//
//   PresetParameters presets;                     // Init(): kind 3, type-0 defaults
//   double lead = presets.value[kAttackLeadTime]; // positions are 1-based, as the planners number them
//   presets.SetDefaults(2);
//
// Guarantees: plain value record, owns nothing; a type outside 0..4 gives the type-0 values.

#include <cstdint>

namespace TKZ5 {

struct PresetParameters {
  // Positions with a name of their own (the others are spreads and fixed shape values).
  static constexpr int kOvershootDepth = 4;
  static constexpr int kIsolatedGlideLength = 6;
  static constexpr int kJoinedGlideLength = 8;
  static constexpr int kOvershootLength = 10;
  static constexpr int kPreparationBase = 13;
  static constexpr int kIsolatedGlideEndOffset = 17;
  static constexpr int kAttackLeadTime = 19;
  static constexpr int kJoinedGlideBump = 20;
  static constexpr int kSecondFallDepth = 23;
  static constexpr int kGlideFlags = 28;  // held in glideUpward / glideDownward, not in value[]
  static constexpr int kLoudnessDecayDepth = 30;
  static constexpr int kAccentOffset = 31;
  static constexpr int kConsonantBase = 32;
  static constexpr int kPositions = 32;
  static constexpr int kTypes = 5;

  PresetParameters() { Init(); }

  // Kind 3, the 64-bit and trailing words 0, type-0 defaults.
  void Init();
  // Defaults of type 0..4 (any other type: type 0) for every position and the trailing byte; 0.
  int SetDefaults(int type);
  // Type-0 defaults.
  void ResetDefaults() { SetDefaults(0); }
  // The record owns nothing.
  void Release() {}
  // Copies the kind and the 64-bit word into target (nothing for null); 0.
  int CopyHeaderTo(PresetParameters* target) const;

  uint8_t kind = 3;
  int64_t header = 0;
  double value[kPositions + 1] = {};  // value[1..32]; value[0] and value[28] unused
  uint8_t glideUpward = 0;            // glide preparation for upward steps
  uint8_t glideDownward = 0;          // for downward steps
  uint8_t trailingByte = 0;
  int32_t trailingWord = 0;
};

}  // namespace TKZ5
