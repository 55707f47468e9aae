#pragma once

#include <cstddef>
#include <cstdint>

#include "kliv/parameters/text_setting.h"
#include "kliv/parameters/time_mode.h"
#include "npw/base/envelope.h"

// The analysis and resynthesis settings with which a KLIV sample is turned into spectral-model frames
// and back: 77 tracks (channels 0..76) held as curves, scalar channels 77..135 and five text channels.
// Channels are known by number only. The spectral analysis reads them through GetValue, at a frame time
// or, for a few tracks, at a frequency.
class SynthesisParameterSet {
 public:
  static constexpr uint32_t kTrackCount = 77;
  static constexpr uint32_t kLastChannel = 135;
  // Text channels hold at most 249 characters and a terminator.
  static constexpr size_t kTextCapacity = tkz::kliv::kTextCapacity;

  // Scalar channels by number. Channel 77 is the analysis frame rate (frames per second), 106 the pitch
  // estimation mode, 134 a per-frame switch of the analysis that the renderer sets.
  struct Scalars {
    uint32_t channel84;
    float channel77;
    float channel78;
    float channel79;
    int32_t channel85;
    int32_t channel86;
    int32_t channel88;
    int32_t channel89;
    int32_t channel90;
    int32_t channel91;
    int32_t channel92;
    int32_t channel93;
    int32_t channel94;
    int32_t channel95;
    int32_t channel96;
    float channel97;
    float channel98;
    int32_t channel99;
    float channel100;
    int32_t channel101;
    int8_t channel102;
    int32_t channel103;
    int32_t channel104;
    int32_t channel105;
    int8_t channel106;
    int32_t channel107;
    int32_t channel108;
    int32_t channel109;
    int32_t channel110;
    int32_t channel111;
    int32_t channel112;
    int32_t channel113;
    float channel114;
    float channel115;
    float channel116;
    float channel117;
    int32_t channel118;
    float channel119;
    float channel120;
    int32_t channel121;
    int32_t channel122;
    int32_t channel123;
    int32_t channel128;
    int32_t channel124;
    int32_t channel125;
    int32_t channel126;
    int32_t channel127;
    int32_t channel129;
    int32_t channel130;
    int32_t channel131;
    int32_t channel132;
    int32_t channel133;
    int32_t channel134;
    int32_t channel135;
  };

  SynthesisParameterSet();
  ~SynthesisParameterSet() = default;
  SynthesisParameterSet(const SynthesisParameterSet&) = delete;
  SynthesisParameterSet& operator=(const SynthesisParameterSet&) = delete;

  // Sets every scalar and text to its default and sets up the tracks in channel order. The time mode and
  // the duration stay as they are.
  int SetDefaults();

  // A track's value at a position (through the time mode, except for sampled tracks and the tracks over
  // frequency 11, 29 and 35), or a scalar as a float. Text channels and channels above 135 read 1.0.
  float GetValue(uint32_t channel, float position) const;
  // The track of channel 0..76 (0); any other channel stores null and gives 1.
  int GetEnvelope(uint32_t channel, NPW::CEnvelope** out);
  // 1 while the track of the channel has not been written since its set-up (0 for a channel that is not
  // a track).
  int IsUnchanged(uint32_t channel) const;
  // Channel 134 becomes 1 above 1, 0 at or below 0, and the value truncated in between.
  int SetSwitch134(float value);
  // A copy of a non-empty text in a 250-byte buffer from malloc that the caller frees (0); an empty text
  // stores null and gives 2; a channel that is not a text gives 1.
  int GetString(uint32_t channel, char** out) const;
  // Copies the text (0); an empty text, one of 250 characters or more, or a channel that is not a text
  // gives 1 and changes nothing.
  int SetString(uint32_t channel, const char* text);

  uint8_t timeMode = tkz::kliv::kTimeModeAbsolute;
  double duration = 0.0;
  float sampleRate = 44100.0f;
  Scalars scalars = {};
  char text82[kTextCapacity] = {};
  char text80[kTextCapacity] = {};
  char text81[kTextCapacity] = {};
  char text83[kTextCapacity] = {};
  char text87[kTextCapacity] = {};
  NPW::CEnvelope tracks[kTrackCount];

 private:
  char* TextField(uint32_t channel);
  const char* TextField(uint32_t channel) const;
};
