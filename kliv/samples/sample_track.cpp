/*
 * Reads a loaded sample's frame track: finding it in the state's source collection, wrapping a
 * newly loaded track in fresh collections, mapping a time to a frame index, and copying frames out
 * as pitch points, boundary partials and gain frames. The frame readers use only the first region
 * (RegionAt(0)), while FrameIndexAt searches every region of the track for the time.
 * GatherSampleFrames snaps its boundary to the hop grid with the same SnapToHopGrid that
 * ConfigureUnit applies to the state's boundaries, so both look at the same frame.
 */
#include "kliv/samples/sample_track.h"

#include <algorithm>
#include <cfloat>

#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace tkz::kliv {

namespace {

void DeleteCollection(NPW::CSMSCollection* collection) {
  delete collection;
}

const NPW::CSMSRegion* FirstRegion(const NPW::CSMSGenericTrack& track) {
  return track.RegionAt(0);
}

// The pitch a configuration reads from a frame: its own, or with f0Mode the f0 of its feature block.
float FramePitch(const NPW::CSMSFrame& frame, int32_t f0Mode) {
  if (f0Mode != 0 && frame.featureBlock != nullptr && frame.Has(NPW::FrameBits::FeatureBlock)) {
    // Word 136 of the feature block is read as pitch only when f0Mode is non-zero and the frame
    // flags a feature block as present.
    return frame.featureBlock->Word(136);
  }
  // Frames without pitch give -FLT_MAX, which the configuration code treats as unvoiced.
  return frame.Has(NPW::FrameBits::Pitch) ? frame.GetPitchCents() : -FLT_MAX;
}

}  // namespace

NPW::CSMSGenericTrack* SampleTrack(const KLIVSampleState& state) {
  if (state.sourceCollection == nullptr) return nullptr;
  const NPW::CSMSGeneric* element = state.sourceCollection->GetLastElement();
  return element != nullptr ? element->GetLastTrack() : nullptr;
}

int TrackRegionCount(const NPW::CSMSGenericTrack* track) {
  return track != nullptr ? track->RegionCount() : 0;
}

float TrackSampleRate(const NPW::CSMSGenericTrack& track) {
  // The stored rate is half the sample rate, so a stored 22050 gives 44100.
  return 2.0f * track.rate;
}

double FirstRegionEnd(const NPW::CSMSGenericTrack& track) {
  const NPW::CSMSRegion* region = FirstRegion(track);
  // A missing or empty first region gives 0 rather than failing.
  if (region == nullptr || region->FrameCount() == 0) return 0.0;
  return region->FrameAt(region->FrameCount() - 1)->time;
}

NPW::CSMSGenericTrack* AsTrack(NPW::CChunk* chunk) {
  return dynamic_cast<NPW::CSMSGenericTrack*>(chunk);
}

void DeleteTrack(NPW::CChunk* track) {
  delete track;
}

void AdoptTrack(KLIVSampleState& state, NPW::CSMSGenericTrack* track) {
  // The new collection is held with DeleteCollection as its deleter until it is moved into the
  // state.
  CollectionOwner source(new NPW::CSMSCollection, &DeleteCollection);
  NPW::CSMSGeneric* element = source->InsertGeneric(-1);
  // When no element can be made or the track cannot be added, the track is deleted here. After
  // this call the caller must neither use nor delete the track in any case.
  if (element == nullptr || element->AddTrack(track) != 0) {
    delete track;
  } else {
    element->mode = 1;
  }
  // Whatever collections the state held before are replaced, even when the track was not added.
  state.sourceCollection = std::move(source);
  state.outputCollection = CollectionOwner(new NPW::CSMSCollection, &DeleteCollection);
}

int FrameIndexAt(const NPW::CSMSGenericTrack& track, double time, bool* found) {
  // The flag is cleared first, so every early return reports not found.
  if (found != nullptr) *found = false;
  int32_t regionIndex = 0;
  if (track.FindRegionAtTime(time, &regionIndex) != 0) return 0;
  const NPW::CSMSRegion* region = track.RegionAt(regionIndex);
  if (region == nullptr) return 0;
  // A region without a start-time entry counts as starting at 0; the region is searched with a
  // time relative to its own start.
  const double start = regionIndex < static_cast<int32_t>(track.startTimes.size()) ? track.startTimes[regionIndex] : 0.0;
  int32_t index = 0;
  float fraction = 0.0f;
  if (region->FindFrameAtTime(time - start, &index, &fraction) != 0) return 0;
  if (found != nullptr) *found = true;
  return index;
}

bool GatherSampleFrames(const kvrnaHandle& handle, SampleFrames& out) {
  if (handle.state == nullptr) return false;
  const KLIVSampleState& state = *handle.state;
  const NPW::CSMSGenericTrack* track = SampleTrack(state);
  const NPW::CSMSRegion* region = track != nullptr ? FirstRegion(*track) : nullptr;
  if (region == nullptr) return false;
  // Null frames are skipped, so pitch can hold fewer entries than the region has frames.
  out.pitch.clear();
  out.pitch.reserve(static_cast<size_t>(region->FrameCount()));
  for (int32_t i = 0; i < region->FrameCount(); ++i) {
    const NPW::CSMSFrame* frame = region->FrameAt(i);
    if (frame != nullptr) out.pitch.push_back({frame->time, FramePitch(*frame, state.f0Mode)});
  }
  out.duration = track->duration;
  // The frame at the boundary the timbre regression aims at, taken from the first region.
  out.boundary.magnitudes.clear();
  out.boundary.step = 0.0f;
  // An attack sample looks at btime and a release sample at etime.
  const float boundary = SnapToHopGrid(state.attack != 0 ? state.btime : state.etime, handle.sampleRate, handle.hop);
  const int index = FrameIndexAt(*track, boundary);
  const NPW::CSMSFrame* frame = region->FrameAt(index);
  // At least two peaks are needed because the spacing is taken from the second peak's frequency.
  if (frame != nullptr && frame->Has(NPW::FrameBits::PeakMagnitudes) && frame->Has(NPW::FrameBits::PeakFrequencies) &&
      frame->peakCount >= 2) {
    // When the check fails, the boundary stays empty with step 0, which BuildTimbreReference
    // passes over.
    out.boundary.magnitudes.assign(frame->peakMagnitudes.data(), frame->peakMagnitudes.data() + frame->peakCount);
    out.boundary.step = frame->peakFrequencies[1];
  }
  return true;
}

int GainFrames(const NPW::CSMSGenericTrack& track, int first, int last, std::vector<GainFrame>& frames) {
  const NPW::CSMSRegion* region = FirstRegion(track);
  if (region == nullptr || region->FrameCount() == 0) return 0;
  // Both ends are clamped into the region. With 10 frames, first -5 and last 2 give frames 0 to 2;
  // a first above last after clamping gives 0 frames.
  first = std::clamp(first, 0, region->FrameCount() - 1);
  last = std::clamp(last, 0, region->FrameCount() - 1);
  int count = 0;
  for (int i = first; i <= last; ++i) {
    const NPW::CSMSFrame* frame = region->FrameAt(i);
    if (frame == nullptr) continue;
    // The vector grows one entry at a time and is never shrunk, so entries past the returned count
    // keep stale contents.
    if (count == static_cast<int>(frames.size())) frames.emplace_back();
    GainFrame& gain = frames[static_cast<size_t>(count++)];
    // A frame without pitch gives 0 Hz.
    gain.pitchHz = frame->Has(NPW::FrameBits::Pitch) ? frame->GetPitchHz() : 0.0f;
    gain.frequencies.clear();
    gain.magnitudes.clear();
    // Partials stay empty unless the frame carries both magnitudes and frequencies.
    if (frame->Has(NPW::FrameBits::PeakMagnitudes) && frame->Has(NPW::FrameBits::PeakFrequencies)) {
      gain.frequencies.assign(frame->peakFrequencies.data(), frame->peakFrequencies.data() + frame->peakCount);
      gain.magnitudes.assign(frame->peakMagnitudes.data(), frame->peakMagnitudes.data() + frame->peakCount);
    }
  }
  return count;
}

}  // namespace tkz::kliv
