#pragma once

#include <cstddef>
#include <cstdint>

#include "kliv/parameters/text_setting.h"
#include "kliv/parameters/time_mode.h"
#include "npw/base/envelope.h"

// The effect parameter set of the KLIV renderer and of the voice-effect processor: 234 time-varying
// parameters held as curves (ids 0..233), scalar settings and seven text settings (ids 234..273), all
// addressed by one integer id. The vocabulary is the main engine's, shifted by one from id 184 on
// because this set has one curve more (183 `VibratoAfterStablePitch`) and five unnamed switches at the end.
//
// Positions: time mode 1 reads and writes every curve at position 0; time mode 2 divides positions by
// the duration when that is above 0; any other mode uses positions as given. Sampled curves and a few
// curves over frequency are always used at the position given (the read and the write lists differ).
class VoiceEffectParameters {
 public:
  static constexpr uint32_t kCurveCount = 234;
  static constexpr uint32_t kLastId = 273;
  // Text settings hold at most 249 characters and a terminator.
  static constexpr size_t kTextCapacity = tkz::kliv::kTextCapacity;
  // A write at this position sets the whole curve to the value.
  static constexpr double kWholeCurvePosition = 123456.0;

  // Curve ids that the callers address by name.
  enum CurveId : uint32_t {
    kType = 0,
    kAmp = 1,
    kHybSynchronizeTime = 30,
    kAttSineShapeExpCompRangeMapping = 62,
    kDbSineShapeFilter = 103,
    kDbSpecShapeFilter = 104,
    kTimeStretch = 108,
    kAttSpecShapeExpCompRangeMapping = 143,
    kJXWVibratoDepth = 148,
    kJXWVibratoFreq = 149,
    kJXWVibratoTremolo = 150,
    kJXWRobotizer = 156,
    kJXWAlien = 181,
    kVibratoAfterStablePitch = 183,
    kJXWLeadVoice = 184,
    kJXWLeadVoicePitchTransposition = 185,
    kJXWLeadVoiceGain = 186,
    kJXWLeadVoiceDelay = 187,
    kJXWLeadVoiceTimbreMapping = 188,
  };

  // Scalar and text ids.
  enum SettingId : uint32_t {
    kOutputSoundFile = 234,
    kSamplingRate = 235,
    kBeginEventTime = 236,
    kBeginSelectionTime = 237,
    kEndSelectionTime = 238,
    kHybBeginSelectionTime = 239,
    kHybEndSelectionTime = 240,
    kSameSpectralEnv = 241,
    kInputSmsFile = 242,
    kInputSmsHybridFile = 243,
    kHybridize = 244,
    kMix = 245,
    kWindowType = 246,
    kWindowSize = 247,
    kFrameSize = 248,
    kOverlap = 249,
    kDiskCache = 250,
    kSynthesisOutput = 251,
    kSynAttributeFlags = 252,
    kNoUnvoicedTimeStretching = 253,
    kOutputSmsFile = 254,
    kImpulseResponse = 255,
    kImpulseResponseFile = 256,
    kAlignmentPhUBeginTimeSynchronization = 257,
    kAlignmentPhUDurationSynchronization = 258,
    kAlignmentUseRules = 259,
    kLoopSmsFile = 260,
    kLoopSmsFileBeginTime = 261,
    kLoopSmsFileEndTime = 262,
    kTemplateSmsFile = 263,
    kSPPSynthesis = 264,
    kPulseSynthesis = 265,
    kChoirTemplateSynthesis = 266,
    kStereoSynthesis = 267,
    kChoirSynthesis = 268,
    kSwitch269 = 269,
    kSwitch270 = 270,
    kSwitch271 = 271,
    kSwitch272 = 272,
    kSwitch273 = 273,
  };

  // The scalar settings, each with the type its setter stores, in the order the set keeps them.
  struct Scalars {
    float samplingRate;
    float beginEventTime;
    float beginSelectionTime;
    float endSelectionTime;
    float hybBeginSelectionTime;
    float hybEndSelectionTime;
    int32_t hybridize;
    int32_t sameSpectralEnv;
    int32_t mix;
    int8_t windowType;
    float windowSize;
    int32_t frameSize;  // a power of two, 4 .. 65536
    float overlap;
    int32_t diskCache;
    int8_t synthesisOutput;
    uint32_t synAttributeFlags;
    int32_t noUnvoicedTimeStretching;
    int32_t impulseResponse;
    int32_t alignmentPhUBeginTimeSynchronization;
    int32_t alignmentPhUDurationSynchronization;
    int32_t alignmentUseRules;
    double loopSmsFileBeginTime;
    double loopSmsFileEndTime;
    int32_t sppSynthesis;
    int32_t pulseSynthesis;
    int32_t choirTemplateSynthesis;
    int32_t stereoSynthesis;
    int32_t choirSynthesis;
    int32_t switch269;
    int32_t switch270;
    int32_t switch271;
    int32_t switch272;
    int32_t switch273;
  };

  VoiceEffectParameters();
  ~VoiceEffectParameters() = default;
  VoiceEffectParameters(const VoiceEffectParameters&) = delete;
  VoiceEffectParameters& operator=(const VoiceEffectParameters&) = delete;

  // Rebuilds every curve, text and scalar from its default; keeps the time mode and the duration.
  int SetDefaults();

  // The value of a curve at a position (through the time mode), or a scalar as a float. Text ids and
  // ids above 273 read 1.0.
  float GetValue(uint32_t id, double position) const;
  // Writes one point of a curve (clamped by the curve) or sets a scalar with its clamp: 0, or 1 for a
  // text id or an id above 273.
  int SetValue(uint32_t id, float value, double position);
  // The address of curve id 0..233 (0), or null (1).
  int GetParam(uint32_t id, NPW::CEnvelope** out);
  // A copy of a non-empty text in a 250-byte buffer from malloc that the caller frees (0); an empty text
  // gives 2 and leaves *out as it was; any other id 1.
  int GetString(uint32_t id, char** out) const;
  // Copies the text (0); a text of 250 characters or more, or an id that is not a text, gives 1.
  int SetString(uint32_t id, const char* text);
  // Copies time mode, duration, texts, the scalars 235..262 and every curve into the other set; the
  // switches 264..273 stay as they are there. A null destination is ignored. Always 0.
  int CopyTo(VoiceEffectParameters* other);
  // 1 while curve id has not been written since its set-up (0 for an id that is not a curve).
  int IsUnchanged(uint32_t id) const;

  // The name of an id: the main engine's keyword for the ids the two sets share, the set's own name for
  // curve 183 (which has no keyword there); null for the unnamed switches 269..273 and unknown ids.
  static const char* ParameterName(uint32_t id);

  uint8_t timeMode = tkz::kliv::kTimeModeAbsolute;
  double duration = 0.0;
  NPW::CEnvelope curves[kCurveCount];
  char outputSoundFile[kTextCapacity] = {};
  char inputSmsFile[kTextCapacity] = {};
  char inputSmsHybridFile[kTextCapacity] = {};
  char impulseResponseFile[kTextCapacity] = {};
  char loopSmsFile[kTextCapacity] = {};
  char templateSmsFile[kTextCapacity] = {};
  char outputSmsFile[kTextCapacity] = {};
  Scalars scalars = {};

 private:
  char* TextField(uint32_t id);
  const char* TextField(uint32_t id) const;
};
