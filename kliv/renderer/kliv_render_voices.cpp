// The voice rendering driver: per voice the silence rule, the frame modification and synthesis passes,
// then the mix of every voice ring into the output pair.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kliv/renderer/kliv_renderer.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"

namespace {

// Deletes the first `count` frames of a frame list and moves the rest down.
void DropLeadingFrames(NPW::CSMSRegion& region, int count) {
  for (int i = 0; i < count; ++i) {
    NPW::CSMSFrame* frame = region.FrameAt(0);
    region.RemoveFrameAt(0);
    delete frame;
  }
}

}  // namespace

bool KLIVRenderer::RenderVoices(OutputPair* pair, int count, int mode) {
  for (int v = 0; v < voiceCount; ++v) {
    VoiceSettings& s = settings[static_cast<size_t>(v)];
    VoiceState& state = voices[static_cast<size_t>(v)];
    VoiceSynthesis& record = synthesis[static_cast<size_t>(v)];
    if (s.voiceOffset < -100.0f) {
      state.sourcePosition = -1;
      record.frameIndex = -1;
      if (state.outputRegion != nullptr) state.outputRegion->DeleteFrames();
      state.recycledFrames = 0;
      continue;
    }
    if (state.sourcePosition == -1) {
      const VoiceState& lead = voices[0];
      state.sourcePosition = lead.sourcePosition;
      state.readTime = lead.readTime;
      state.writeTime = lead.writeTime;
      state.previousSourcePosition = lead.previousSourcePosition;
      state.stablePitchCount = lead.stablePitchCount;
      state.pitchAverage = lead.pitchAverage;
      record.frameIndex = 0;
      record.lastCentre = synthesis[0].lastCentre;
      record.readPosition = synthesis[0].readPosition;
    }
    if (mode == 0 || mode == 2 || mode == 3) ModifyFrames(v);
    if (mode < 3 || synthesizeInFramesOnly != 0) SynthesizeFrames(v, mode);
    RecycleConsumedFrames(v);
  }
  if (frameTrimming != 0) TrimFrameWindows();
  if (mode == 3 || pair == nullptr) return false;

  const size_t n = static_cast<size_t>(std::max(count, 0));
  std::fill_n(pair->first.begin(), std::min(n, pair->first.size()), 0.0f);
  std::fill_n(pair->second.begin(), std::min(n, pair->second.size()), 0.0f);
  bool result = false;
  for (int v = 0; v < voiceCount; ++v) {
    const VoiceSettings& s = settings[static_cast<size_t>(v)];
    VoiceSynthesis& record = synthesis[static_cast<size_t>(v)];
    const double angle = static_cast<double>(s.pan) * M_PI / 2.0;
    const float firstGain = static_cast<float>(std::cos(angle));
    const float secondGain = static_cast<float>(std::sin(angle));
    const float ahead = static_cast<float>(record.lastCentre - record.readPosition) - s.voiceDelay * sampleRate;
    if (!(static_cast<float>(count) <= ahead)) continue;
    if (record.ringLength < 1 || n > pair->first.size() || n > pair->second.size()) continue;
    audioStarted = 1;
    result = true;
    const int64_t length = record.ringLength;
    int64_t i = ((static_cast<int64_t>(record.readPosition) + 2 * length) % length + length) % length;
    for (size_t j = 0; j < n; ++j) {
      pair->first[j] += firstGain * record.ring[static_cast<size_t>(i)];
      pair->second[j] += secondGain * record.ring[static_cast<size_t>(i)];
      if (++i == length) i = 0;
    }
    record.readPosition += count;
  }
  return result;
}

void KLIVRenderer::TrimFrameWindows() {
  const int m = analysedRegion != nullptr ? analysedRegion->FrameCount() : 0;
  const int n = analysisRegion != nullptr ? analysisRegion->FrameCount() : 0;
  if (n < 20 || m < 20) return;
  // The analysis region's own frames are not consumed by the passes here (its progress counters are
  // the analysis's), so it is trimmed only by its length.
  if (n > 199) DropLeadingFrames(*analysisRegion, 20);
  bool passed = readyIndex > 29 && m > 199;
  for (int v = 0; v < voiceCount && passed; ++v) {
    const VoiceState& state = voices[static_cast<size_t>(v)];
    if (state.sourcePosition >= 0 && (state.sourcePosition < 30 || state.previousSourcePosition < 30)) passed = false;
  }
  if (passed) {
    DropLeadingFrames(*analysedRegion, 20);
    lastChosenIndex = lastChosenIndex - 20 < 0 ? -1 : lastChosenIndex - 20;
    lastDecomposedIndex = lastDecomposedIndex - 20 < 0 ? -1 : lastDecomposedIndex - 20;
    splitAheadDropped += 20;
    for (VoiceState& state : voices) {
      if (state.sourcePosition < 0) continue;
      state.sourcePosition -= 20;
      state.previousSourcePosition -= 20;
    }
    readyIndex -= 20;
  }
  for (int v = 0; v < voiceCount; ++v) {
    VoiceState& state = voices[static_cast<size_t>(v)];
    VoiceSynthesis& record = synthesis[static_cast<size_t>(v)];
    if (state.outputRegion != nullptr && state.outputRegion->FrameCount() > 199 && record.frameIndex > 30) {
      DropLeadingFrames(*state.outputRegion, 20);
      record.frameIndex -= 20;
    }
  }
}

void KLIVRenderer::RecycleConsumedFrames(int voice) {
  // A partner looks its frames up by time anywhere in the region; the trimming step keeps its own
  // indexes; the shaped-frame index is kept for one voice.
  if (frameRecycling == 0 || frameTrimming != 0 || partner != nullptr || readByPartner != 0 || voiceCount != 1) return;
  VoiceState& state = voices[static_cast<size_t>(voice)];
  VoiceSynthesis& record = synthesis[static_cast<size_t>(voice)];
  NPW::CSMSRegion* region = state.outputRegion;
  if (region == nullptr || record.frameIndex < 0) return;
  const int32_t n = region->FrameCount();
  // Which frames are still reached: the synthesis reads its frame and up to five on either side, the
  // modification pass the last one; the seam fraction walks down from the synthesis frame to the
  // last frame before the output time, which never goes back. A frame is given back when a later one
  // no further on than the synthesis frame lies before every output time a call can take (frame times
  // move only at the end of the region), and when it lies kKept frames behind the synthesis frame.
  //
  // The output time of a call is the sample clock or, with the frames-only or force-reshape switch,
  // the frames-only position; a caller may turn either switch on at any call, so both clocks bound the
  // frames given back, even while neither switch has been on (a caller that never runs the look-ahead
  // clock keeps its frames). A renderer may be named as a partner after it started giving frames
  // back: the kKept frames behind the synthesis frame (about a second of output frames of a voice
  // near 200 Hz) keep the lookups of a partner whose offset puts its seam up to that far back finding
  // what they found with every frame kept; a lookup further back finds the oldest frame kept.
  constexpr int32_t kKept = 384;
  constexpr int32_t kBatch = 16;
  const int32_t top = std::min(record.frameIndex, n - 1);
  if (top - kKept < kBatch) return;
  const int64_t position = std::min<int64_t>(outputWritten, framesOnlyPosition);
  const double T = static_cast<double>(position) / sampleRate;
  int32_t before = top;
  while (before >= 0 && !(region->FrameAt(before)->time < T)) --before;
  const int32_t count = std::min(before, top - kKept);
  if (count < kBatch) return;
  for (int32_t k = 0; k < count; ++k) framePool.Give(region->frames[k]);
  std::memmove(region->frames, region->frames + count, sizeof(NPW::CSMSFrame*) * static_cast<size_t>(n - count));
  for (int32_t k = n - count; k < n; ++k) region->frames[k] = nullptr;
  region->frameCount = n - count;
  record.frameIndex -= count;
  state.recycledFrames += count;
  // The synthesis compares its frame index with the last shaped one.
  if (lastShapedIndex >= 0) lastShapedIndex -= count;
}
