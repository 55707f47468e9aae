#pragma once

// What the kvrna exports read of a loaded sample's frame track (the "kvrna" child of a database
// sample): its first region's frames as pitch and partials, the frame at a sample time, the collections
// that hold it, and the track's rate.
//
//   tkz::kliv::SampleFrames frames;
//   if (!tkz::kliv::GatherSampleFrames(handle, frames)) return 1;   // no state, track or region

#include <vector>

#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/unit_configuration.h"
#include "kliv/samples/unit_f0_edits.h"

namespace NPW {
class CChunk;
class CSMSGenericTrack;
}  // namespace NPW

namespace tkz::kliv {

// The track of a state: the last track of the last element of its source collection, or null.
NPW::CSMSGenericTrack* SampleTrack(const KLIVSampleState& state);
// The track's region count (0 for null).
int TrackRegionCount(const NPW::CSMSGenericTrack* track);
// Twice the track's stored half-rate (Hz).
float TrackSampleRate(const NPW::CSMSGenericTrack& track);
// Seconds from the track's start to its first region's last frame (0 without frames).
double FirstRegionEnd(const NPW::CSMSGenericTrack& track);

// The state's source collection holding the track (taken over), and an empty output collection.
void AdoptTrack(KLIVSampleState& state, NPW::CSMSGenericTrack* track);
// The chunk as a track, or null.
NPW::CSMSGenericTrack* AsTrack(NPW::CChunk* chunk);
// Deletes a loaded track that was not adopted.
void DeleteTrack(NPW::CChunk* track);

// The pitch of every frame of the first region (the feature block's f0 when the state's f0Mode is not
// 0), the track's duration and the partials of the frame at the attack (btime) or release (etime)
// boundary. The boundary is taken on the handle's hop grid, where configuration puts it before it
// reads the frame there. False without a state, track or region.
bool GatherSampleFrames(const kvrnaHandle& handle, SampleFrames& out);
// The frame index at a sample time: the region holding it, the frame within that region (0 when
// either is not found), as an index into the first region.
int FrameIndexAt(const NPW::CSMSGenericTrack& track, double time, bool* found = nullptr);
// The first region's frames from index `first` to `last` (inclusive, clamped) as gain frames, into the
// first elements of `frames` (grown when it has fewer; their storage reused): how many.
int GainFrames(const NPW::CSMSGenericTrack& track, int first, int last, std::vector<GainFrame>& frames);

}  // namespace tkz::kliv
