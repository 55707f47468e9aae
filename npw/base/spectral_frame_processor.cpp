/*
 * Builds the analysis-side FFT engine and sets it up for one configuration. Both constructors run
 * Construct to allocate the engine's own buffers and previous frame, then Configure to set the
 * geometry, the optional synthesis windows, the impulse-response state and the plan table. The
 * parameter-set constructor reads every setting at time 0 and falls back to the defaults below
 * when no set is given. The remaining functions are static helpers that need no engine state, plus
 * the process-wide shared instance.
 */
#include "npw/base/spectral_frame_processor.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/sms/frame.h"
#include "platform/process_owned.h"

namespace NPW {

namespace {

// Settings of a processor built without a parameter set.
constexpr int32_t kDefaultFrameSize = 128;
constexpr uint8_t kDefaultWindowType = kWindowBlackmanHarris92;
constexpr float kDefaultWindowFactor = 2.0f;
constexpr int32_t kDefaultOverlap = 50;

// Callers check for a null set first: this reads the setting unguarded.
float Scalar(const VoiceEffectParameters* parameters, uint32_t id, double time) {
  return parameters->GetValue(id, time);
}

}  // namespace

SpectralFrameProcessor::SpectralFrameProcessor(const VoiceEffectParameters* parameters, int32_t extraBuffers,
                                               uint8_t synthesisFlag, const char* dataFolder)
    : SpectralFrameCore(tkz::windows::WindowFamily::kAnalysis), synthesisFlag_(synthesisFlag) {
  // Stored before Configure, which may load the impulse response from this folder; a null folder
  // leaves it empty.
  if (dataFolder != nullptr) dataFolder_ = dataFolder;
  Construct(extraBuffers);
  int32_t frameSize = kDefaultFrameSize;
  uint8_t windowType = kDefaultWindowType;
  float windowFactor = kDefaultWindowFactor;
  int32_t overlap = kDefaultOverlap;
  int32_t impulseResponse = 0;
  // Starts as the window type, so without a set the synthesis windows use the default type too.
  uint8_t configuredType = windowType;
  if (parameters != nullptr) {
    // Each setting is truncated toward zero: an overlap of 62.7 becomes 62, a frame size of 1024.9
    // becomes 1024.
    sppSynthesis_ = TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kSPPSynthesis, 0.0));
    windowType = static_cast<uint8_t>(TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kWindowType, 0.0)));
    windowFactor = Scalar(parameters, VoiceEffectParameters::kWindowSize, 0.0);
    frameSize = TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kFrameSize, 0.0));
    overlap = TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kOverlap, 0.0));
    impulseResponse = TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kImpulseResponse, 0.0));
    // An empty file name leaves the path zeroed from its initialiser.
    if (parameters->impulseResponseFile[0] != '\0') {
      // At most the path's capacity less its terminator is kept.
      const size_t length = strnlen(parameters->impulseResponseFile, sizeof(impulseResponsePath_) - 1);
      std::memcpy(impulseResponsePath_, parameters->impulseResponseFile, length);
      impulseResponsePath_[length] = '\0';
    }
    // Choir templates are resynthesised without a window; the stored type stays the set's.
    configuredType =
        Scalar(parameters, VoiceEffectParameters::kChoirTemplateSynthesis, 0.0) != 0.0f ? static_cast<uint8_t>(kWindowNone) : windowType;
  }
  windowType_ = windowType;
  Configure(frameSize, configuredType, windowFactor, overlap, impulseResponse);
}

SpectralFrameProcessor::SpectralFrameProcessor(int32_t frameSize, uint8_t windowType, float windowSizeFactor,
                                               int32_t overlap, int32_t impulseResponse, int32_t extraBuffers,
                                               uint8_t synthesisFlag)
    : SpectralFrameCore(tkz::windows::WindowFamily::kAnalysis), synthesisFlag_(synthesisFlag) {
  Construct(extraBuffers);
  windowType_ = windowType;
  Configure(frameSize, windowType, windowSizeFactor, overlap, impulseResponse);
}

void SpectralFrameProcessor::Construct(int32_t extraBuffers) {
  // The unique_ptr's deleter is a plain function pointer, so a capture-free lambda is converted to
  // one.
  previousFrame_ = {new CSMSFrame(), [](CSMSFrame* frame) { delete frame; }};
  extraBuffersFlag_ = extraBuffers;
  if (extraBuffers != 0) {
    // Without the flag the four arrays stay empty and ExtraBuffer returns null for each index.
    for (auto& buffer : extraBuffers_) buffer = tkz::platform::MakeAlignedArray<float>(kExtraBufferLength);
  }
  envelopeScratch_ = tkz::platform::MakeAlignedArray<float>(kEnvelopeLength);
  // The random phases are rotated over entries 1 .. F, so the table holds F + 1 entries for the
  // largest frame size as well as one envelope.
  randomPhases_ = tkz::platform::MakeAlignedArray<float>(kRandomPhaseLength);
  // Unity gains until SetGains changes them.
  wetGain_ = 1.0f;
  dryGain_ = 1.0f;
}

int SpectralFrameProcessor::Configure(int32_t frameSizeRequest, uint8_t windowType, float windowSizeFactor,
                                      int32_t overlap, int32_t impulseResponse) {
  impulseResponseFlag_ = impulseResponse;
  // Windows of an earlier frame size are dropped before the new geometry is set. SetGeometry must
  // run before the window building and the plan table, which both depend on the FFT size it sets.
  ClearSynthesisWindows();
  frameCounter_ = 0;
  SetGeometry(frameSizeRequest, windowSizeFactor, static_cast<float>(overlap));
  if (synthesisFlag_ != 0) BuildSynthesisWindows(windowType);
  SetUpImpulseResponse(impulseResponse);
  // Its status is not returned here, since the result is always 0; CreateDescriptors passes the
  // status on.
  CreateTablePlans(fftSize_);
  return 0;
}

void SpectralFrameProcessor::SetUpImpulseResponse(int32_t impulseResponse) {
  // Releasing first means a reconfiguration never keeps the previous collection. After a failed
  // load it is released again to drop whatever that load left.
  ReleaseImpulseResponse();
  // A collection that cannot be loaded leaves the processor without convolution.
  if (impulseResponse != 0 && !LoadImpulseResponse()) {
    ReleaseImpulseResponse();
    impulseResponseFlag_ = 0;
  }
}

SpectralFrameProcessor::~SpectralFrameProcessor() = default;

int SpectralFrameProcessor::PrepareWindow(int n, uint8_t type, float* target, int useTable, int derivative) {
  tkz::windows::PrepareWindow(tkz::windows::WindowFamily::kAnalysis, n, type, target, useTable != 0,
                              derivative != 0);
  return 0;
}

int SpectralFrameProcessor::RealFFTPacked(float* buffer, int halfSize, int direction) {
  NPW::RealFFTShifted(&fftTables_, buffer, halfSize, direction);
  return 0;
}

float SpectralFrameProcessor::AmplitudeToDB(float x) {
  // The negated test also sends zero, negative values and NaN to -FLT_MAX. For example, 32768
  // gives 0 dB and 16384 about -6.02 dB.
  if (!(x > 0.0f)) return -FLT_MAX;
  return static_cast<float>(20.0 * std::log10(x / 32768.0));
}

int SpectralFrameProcessor::ImpulseResponseSetting(const VoiceEffectParameters* parameters, double time) {
  return parameters == nullptr ? 0 : TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kImpulseResponse, time));
}

int SpectralFrameProcessor::FrameSizeSetting(const VoiceEffectParameters* parameters, double time) {
  return parameters == nullptr ? 0 : TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kFrameSize, time));
}

int SpectralFrameProcessor::WindowTypeSetting(const VoiceEffectParameters* parameters, double time) {
  return parameters == nullptr ? 0 : TruncateToInt32(Scalar(parameters, VoiceEffectParameters::kWindowType, time));
}

const SpectralFrameProcessor& SharedFrameProcessor() {
  // A function-local static is built on the first call. With no set and synthesis flag 0 it takes
  // the defaults 128, Blackman-Harris 92, 2.0 and 50, and with no data folder it loads no impulse
  // response.
  static const tkz::platform::ProcessOwned<const SpectralFrameProcessor> shared(
      [] { return new SpectralFrameProcessor(nullptr, 0, 0); });
  return *shared;
}

}  // namespace NPW
