#pragma once

// The named synthesis parameters of one synthesis instance: 233 time-varying parameters (each a
// CEnvelope curve, ids 0..232), seven texts and 28 scalars (ids 233..267). Every id is also the index
// of its keyword in VoiceParameterKeywords and of its value kind in VoiceParameterKinds.
//
//   VoiceParameterSet set;                           // every parameter at its default
//   set.SetParameter(VoiceParameterSet::kFrameSize, 1000.0f, kEnvelopeWholeCurve);  // stores 512
//   set.SetParameter(0, 2.0f, kEnvelopeWholeCurve);  // the "Type" curve, whole
//   SpectralFrameProcessor processor(&set.ProcessorScalars(), 44100.0f, 2);
//
// Guarantees: every setter applies the limits of its parameter, so a stored value always lies in its
// range; texts are always zero-terminated within their 250 bytes; nothing is printed, results are the
// only report (0 done, 1 id not handled or text too long, 2 empty text). The scalars a frame processor
// is configured from ("WindowType", "WindowSize", "FrameSize", "Overlap", "PulseSynthesis") live in one
// VoiceParameterScalars record, so their limits are written once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/curves/envelope.h"
#include "synth/parameters/voice_parameter_scalars.h"

namespace TKZ5 {

class CDBParams;

// The position that sets a whole curve.
using tkz::kEnvelopeWholeCurve;

inline constexpr int kVoiceParameterCount = 268;
inline constexpr int kVoiceParameterCurveCount = 233;
inline constexpr size_t kVoiceParameterTextSize = 250;

// Value kinds of the keyword table.
enum VoiceParameterKind : uint8_t {
  kParameterScalar = 1,
  kParameterCurve = 2,
  kParameterText = 3,
  kParameterSampledList = 4,
};

// The keywords by id (ids 146..232 carry the prefix "JXW") and the value kind of each id.
extern const char* const VoiceParameterKeywords[kVoiceParameterCount];
extern const uint8_t* const VoiceParameterKinds;  // kVoiceParameterCount entries

// The word stored ahead of the value kinds: it says the keyword table is stored plain.
inline constexpr uint32_t kPlainKeywordTableMarker = 0;

// Copies one keyword of a plain keyword table into `destination` (capacity bytes, always
// terminated, cut when too long). Returns the number of characters copied.
size_t CopyKeywordName(char* destination, size_t capacity, const char* keyword);

class VoiceParameterSet {
 public:
  // Ids of the texts and scalars.
  enum Id : int {
    kType = 0,
    kOutputSoundFile = 233,
    kSamplingRate = 234,
    kBeginEventTime = 235,
    kBeginSelectionTime = 236,
    kEndSelectionTime = 237,
    kHybBeginSelectionTime = 238,
    kHybEndSelectionTime = 239,
    kSameSpectralEnv = 240,
    kInputSmsFile = 241,
    kInputSmsHybridFile = 242,
    kHybridize = 243,
    kMix = 244,
    kWindowType = 245,
    kWindowSize = 246,
    kFrameSize = 247,
    kOverlap = 248,
    kDiskCache = 249,
    kSynthesisOutput = 250,
    kSynAttributeFlags = 251,
    kNoUnvoicedTimeStretching = 252,
    kOutputSmsFile = 253,
    kImpulseResponse = 254,
    kImpulseResponseFile = 255,
    kAlignmentPhUBeginTimeSynchronization = 256,
    kAlignmentPhUDurationSynchronization = 257,
    kAlignmentUseRules = 258,
    kLoopSmsFile = 259,
    kLoopSmsFileBeginTime = 260,
    kLoopSmsFileEndTime = 261,
    kTemplateSmsFile = 262,
    kSPPSynthesis = 263,
    kPulseSynthesis = 264,
    kChoirTemplateSynthesis = 265,
    kStereoSynthesis = 266,
    kChoirSynthesis = 267,
  };

  // How SetParameter places a value on a curve.
  enum TimeMode : uint8_t {
    kAtStart = 1,      // at position 0
    kPerDuration = 2,  // position / duration
    kAsGiven = 3,      // position unchanged
  };

  // The scalars other than the processor's, in their stored types.
  struct Scalars {
    float samplingRate = 44100.0f;
    float halfSampleRate = 22050.0f;  // upper limit of the frequency curves; only SetDefaults writes it
    float beginEventTime = 0.0f;
    float beginSelectionTime = 0.0f;
    float endSelectionTime = 1000.0f;
    float hybBeginSelectionTime = 0.0f;
    float hybEndSelectionTime = 1000.0f;
    int32_t hybridize = 0;
    int32_t sameSpectralEnv = 0;
    int32_t mix = 0;
    int32_t diskCache = 1;
    uint8_t synthesisOutput = 1;
    int32_t synAttributeFlags = 193;
    int32_t noUnvoicedTimeStretching = 0;
    int32_t impulseResponse = 0;
    int32_t alignmentPhUBeginTimeSynchronization = 1;
    int32_t alignmentPhUDurationSynchronization = 1;
    int32_t alignmentUseRules = 1;
    double loopSmsFileBeginTime = 0.0;
    double loopSmsFileEndTime = 0.0;
    int32_t sppSynthesis = 0;
    int32_t choirTemplateSynthesis = 0;
    int32_t stereoSynthesis = 0;
    int32_t choirSynthesis = 0;
  };

  // Every curve default-constructed, time mode 3, duration 0, then SetDefaults.
  VoiceParameterSet();
  ~VoiceParameterSet();
  VoiceParameterSet(const VoiceParameterSet&) = delete;
  VoiceParameterSet& operator=(const VoiceParameterSet&) = delete;

  // Texts emptied, scalars at their defaults, every curve cleared (storage kept) and set up with its
  // kind, limits and default, then the ramps shaped. Returns 0.
  int SetDefaults();

  // Curves 0..232: the value set on the curve (limited, rounded for integer curves; position 123456.0
  // gives the whole curve the value) at the position the time mode chooses; the curve's result.
  // Scalars 234..267: stored within their limits, 0. Texts and ids outside 0..267: 1, nothing changed.
  int SetParameter(int id, float value, double position);
  // 1 for a text of 250 characters or more, a null text or an id that is not a text id; else the text
  // is copied with its terminator and 0 returned.
  int SetStringParameter(int id, const char* text);
  // 1 for an id that is not a text id; 2 for an empty text (nothing allocated); else a new 250-byte
  // copy in *text and 0.
  int GetStringParameter(int id, std::unique_ptr<char[]>* text) const;
  // The curve of id 0..232 in *curve and 0; null and 1 for another id.
  int GetCurve(int id, CEnvelope** curve);
  // Copies time mode, duration, texts, every scalar but the half sample rate and the five synthesis
  // switches 263..267, and every curve into the target. A null target: nothing. Returns 0.
  int CopyTo(VoiceParameterSet* target) const;

  // The scalar of an id 234..267 as a float (0 for other ids).
  float GetScalar(int id) const;
  const char* Text(int id) const;  // the text of a text id, null for other ids
  const CEnvelope& Curve(int id) const { return curves_[id]; }
  CEnvelope& Curve(int id) { return curves_[id]; }

  const Scalars& GetScalars() const { return scalars_; }
  const VoiceParameterScalars& ProcessorScalars() const { return processor_; }

  uint8_t timeMode = kAsGiven;
  double duration = 0.0;  // seconds; divides positions in time mode 2

 private:
  // Index of a text id in texts_, or -1.
  static int TextSlot(int id);

  std::array<CEnvelope, kVoiceParameterCurveCount> curves_;
  std::array<std::array<char, kVoiceParameterTextSize>, 7> texts_{};
  Scalars scalars_;
  VoiceParameterScalars processor_;
};

// A counted list of parameter sets (kind 2) or parameter-index entries (kind 3) with a current index.
class VoiceParameterSetList {
 public:
  static constexpr int kParameterSets = 2;
  static constexpr int kParamsEntries = 3;

  // Kinds 2 and 3 start with one element (current 0); other kinds stay empty.
  explicit VoiceParameterSetList(int kind);
  ~VoiceParameterSetList();
  VoiceParameterSetList(const VoiceParameterSetList&) = delete;
  VoiceParameterSetList& operator=(const VoiceParameterSetList&) = delete;

  // Appends one new element and makes it current: 0; 1 for a list of another kind.
  int Append();

  int Kind() const { return kind_; }
  int Count() const;
  int CurrentIndex() const { return current_; }
  // The set at an index (or the current one), null outside the list or for another kind.
  VoiceParameterSet* SetAt(int index) const;
  VoiceParameterSet* CurrentSet() const { return SetAt(current_); }
  CDBParams* ParamsAt(int index) const;

 private:
  int kind_;
  int current_ = 0;
  std::vector<std::unique_ptr<VoiceParameterSet>> sets_;
  std::vector<std::unique_ptr<CDBParams>> params_;
};

// A parameter text file: its kind (1 = a singer-definition file), its path (at most 249 characters,
// cut when longer) and a text buffer of 50,000 bytes, zeroed.
class ParameterTextFile {
 public:
  static constexpr size_t kPathSize = 250;
  static constexpr size_t kBufferSize = 50000;

  ParameterTextFile(uint8_t kind, const char* path);

  uint8_t kind;
  std::array<char, kPathSize> path{};
  std::vector<char> buffer;
};

}  // namespace TKZ5
