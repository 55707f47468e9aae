// Impulse-response collections as the frame processor loads them: one element of one track, one
// region of frames 10 ms apart whose first frame the loader does not list. For the fuzz seeds and
// the tests.
#pragma once

#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

namespace impulse_response_writer {

// Fills the empty collection with `frames` frames, frame i made by frameAt(i, its time in seconds).
template <typename MakeFrame>
void FillResponseCollection(NPW::CSMSCollection& collection, int frames, MakeFrame frameAt) {
  NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;  // one track
  NPW::CSMSGenericTrack* track = element->NewTrack();
  track->hop = 0.01;
  auto* region = new NPW::CSMSRegion();
  region->duration = 0.01 * frames;
  track->AddRegion(region);
  for (int i = 0; i < frames; ++i) track->AddFrame(frameAt(i, 0.01 * i));
}

}  // namespace impulse_response_writer
