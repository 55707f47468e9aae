// Arbitrary bytes as a voice-effect template file: written to a scratch file and read through the
// template readers (collection, single frame or "ENV " envelope, by byte 0), each of which must either
// load the whole file as its kind or leave its target as it was.
//
// Input: byte 0 selects the reader (0 collection, 1 frame, 2 envelope); the rest is the file.

#include <cstdint>
#include <cstdio>

#include "effects/effect_templates.h"
#include "fuzz/kliv_scratch_folder.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (!fuzz_kliv::WriteScratchFile("template", data + 1, size - 1)) return 0;
  const std::string path = fuzz_kliv::ScratchFolder() + "template";
  switch (data[0] % 3) {
    case 0: {
      NPW::CSMSCollection collection;
      if (ReadTemplateCollection(path, collection)) {
        // What the processor reads of a loaded template: the first track's regions.
        const NPW::CSMSGenericTrack* track = collection.GetElementCount() > 0 ? collection.GetTrack(0, 0) : nullptr;
        if (track != nullptr) {
          volatile int32_t frames = 0;
          for (int32_t r = 0; r < track->RegionCount(); ++r) frames = frames + track->RegionAt(r)->FrameCount();
        }
      } else if (collection.GetElementCount() != 0) {
        __builtin_trap();  // a failed read leaves the template absent
      }
      break;
    }
    case 1: {
      NPW::CSMSFrame frame;
      if (!ReadTemplateFrame(path, frame) && frame.mask != 0) __builtin_trap();
      break;
    }
    default: {
      NPW::CEnvelope envelope;
      if (ReadTemplateEnvelope(path, envelope)) {
        volatile float value = envelope.GetValue(0.5);
        (void)value;
      } else if (envelope.GetStorage() != tkz::kEnvelopeUnset) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
