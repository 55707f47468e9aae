// Loading of the analysis-side processor's impulse response: an SMS collection whose frames (all but
// the very first) give, through their envelopes, one complex response per frame of history. The file
// name is data, so it is resolved only inside the processor's data folder.

#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/path.h"

namespace NPW {

namespace {

// A name that stays inside the folder it is joined to: relative (no leading separator, no drive) and
// without a ".." component.
bool IsConfinedName(std::string_view name) {
  if (name.empty() || tkz::platform::IsPathSeparator(name.front())) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  for (const std::string& part : tkz::platform::SplitPath(name)) {
    if (part == "..") return false;
  }
  return true;
}

// The envelope conversions a response frame goes through before it is read: its spectral envelope
// curve sampled at binCount + 1 points (at its own count when it has envelope phases), then raised by
// its envelope offset. The frame's curve and offset are consumed; frames without them keep their
// magnitudes.
constexpr uint64_t kEnvelopeConversions = 0x8 | 0x10;
constexpr float kResponseNyquistHz = 22050.0f;

}  // namespace

void SpectralFrameProcessor::ReleaseImpulseResponse() {
  irCollection_.reset();
  irFrameCount_ = 0;
  irLastBin_ = 0;
  irRate_ = 0.0f;
  irReal_.clear();
  irImaginary_.clear();
  historyReal_.clear();
  historyImaginary_.clear();
  historyLength_.clear();
  sinusoidHistory_.clear();
  historyHead_ = 0;
  sinusoidHead_ = 0;
}

bool SpectralFrameProcessor::LoadImpulseResponse() {
  if (dataFolder_.empty() || !IsConfinedName(impulseResponsePath_)) return false;
  irCollection_ = {new CSMSCollection(), [](CSMSCollection* collection) { delete collection; }};
  const std::string path = tkz::platform::JoinPath(dataFolder_, impulseResponsePath_);
  if (irCollection_->Load(path.c_str()) != 0) return false;
  CSMSGeneric* element = irCollection_->GetElement(0);
  CSMSGenericTrack* track = element != nullptr ? element->GetTrack(0) : nullptr;
  if (track == nullptr) return false;

  // The listed frames: every frame of the track's regions in order but the very first.
  std::vector<CSMSFrame*> frames;
  for (int32_t r = 0; r < track->RegionCount(); ++r) {
    const CSMSRegion* region = track->RegionAt(r);
    if (region == nullptr) continue;
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      CSMSFrame* frame = region->FrameAt(i);
      if (frame != nullptr) frames.push_back(frame);
    }
  }
  if (frames.size() < 2) return false;  // a response needs at least one listed frame
  frames.erase(frames.begin());
  irRate_ = track->rate;
  if (!(irRate_ > 0.0f)) return false;

  for (CSMSFrame* frame : frames) {
    // The conversions' envelope point count is the bin count: they sample one point more than it.
    frame->ConvertComponents(kEnvelopeConversions, frameSize_, 0.0f, nullptr, kResponseNyquistHz, kResponseNyquistHz,
                             0.0f, nullptr, 0.0f, 0, 0, 0);
  }
  // The bins of every response are those of the first listed frame; shorter envelopes are padded with
  // silence so that every lookup stays inside its arrays.
  irLastBin_ = frames.front()->envelopeCount - 1;
  if (irLastBin_ < 1) return false;
  irFrameCount_ = static_cast<int32_t>(frames.size());
  irReal_.assign(frames.size(), std::vector<float>(static_cast<size_t>(irLastBin_) + 1, 0.0f));
  irImaginary_.assign(frames.size(), std::vector<float>(static_cast<size_t>(irLastBin_) + 1, 0.0f));
  float largest = 0.0f;
  for (size_t f = 0; f < frames.size(); ++f) {
    const CSMSFrame& frame = *frames[f];
    if (!frame.Has(FrameBits::EnvelopeMagnitudes) || !frame.envelopeMagnitudes) continue;
    // Frames without envelope phases are taken at phase 0.
    const bool phases = frame.Has(FrameBits::EnvelopePhases) && frame.envelopePhases;
    const int32_t n = std::min(frame.envelopeCount, irLastBin_ + 1);
    for (int32_t j = 0; j < n; ++j) {
      const float m = frame.envelopeMagnitudes[j];
      // A missing value (10000) is silent, as it is to every other reader of magnitudes.
      const float amplitude = m > -FLT_MAX && m != CSMSFrame::kNoMagnitude
                                  ? static_cast<float>(std::exp(m * 0.1151292546497) * 32768.0)
                                  : 0.0f;
      const float phase = phases ? frame.envelopePhases[j] : 0.0f;
      irReal_[f][static_cast<size_t>(j)] = amplitude * std::cos(phase);
      irImaginary_[f][static_cast<size_t>(j)] = amplitude * std::sin(phase);
      if (amplitude > largest) largest = amplitude;
    }
  }
  // Normalised by the largest amplitude (a silent response stays as it is).
  if (largest > 0.0f) {
    for (size_t f = 0; f < frames.size(); ++f) {
      for (float& v : irReal_[f]) v /= largest;
      for (float& v : irImaginary_[f]) v /= largest;
    }
  }
  historyReal_ = std::vector<AnalysisArray>(frames.size());
  historyImaginary_ = std::vector<AnalysisArray>(frames.size());
  historyLength_.assign(frames.size(), 0);
  sinusoidHistory_.assign(frames.size(), ImpulseResponseHistory{});
  return true;
}

}  // namespace NPW
