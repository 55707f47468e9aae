#pragma once

// A registry over the synthetic test voice (bank 0, program 0) and the common singer, shared by the
// tests of the render steps, with helpers that place note events directly on an instance's timeline.

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "score/track_timeline.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "support/fake_catalogue.h"
#include "synth/instance/synth_instance.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5::test {

class InstanceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MakeCatalogue();
    registry_ = new VoiceRegistry();
    registry_->SetVoiceCatalogue(catalogue_);
    InitializeRegistry();
  }
  static void TearDownTestSuite() {
    registry_->Unload();
    delete registry_;
    delete catalogue_;
  }

  // The catalogue of the test voice and the common singer; a suite may add to it before the registry
  // is made over it.
  static void MakeCatalogue() {
    const std::string voices = TKZ_TEST_VOICES_DIR;
    catalogue_ = new tkz::test::FakeCatalogue();
    catalogue_->AddVoice(u"testvoice", voices + "/testvoice/testvoice.ddi", 0, 0, {});
    catalogue_->AddCommonDatabase(voices + "/common/common.ddi", {1, 5});  // vibratos "normal", "extreme"
  }

  // Requests the test voice from registry_ (its catalogue and services set), which binds its singer.
  static void InitializeRegistry() {
    VoiceRequest request{};
    const std::u16string name = u"testvoice";
    std::copy(name.begin(), name.end(), request.name);
    const VoiceRequestList list{1, &request};
    registry_->SetVoiceRequestListRaw(&list);
    ASSERT_TRUE(registry_->Initialize());
    ASSERT_NE(registry_->FindSingerById(0, 0), nullptr);  // bound by the request
  }

  // A started sequenced (mode 1) or real-time (mode 2) instance.
  static void Begin(SynthInstance& instance, int mode = 1) {
    VoiceSetup setup;
    setup.mode = mode;
    ASSERT_EQ(instance.LoadVoice(setup), 0);
    ASSERT_EQ(instance.Start(), 0);
  }

  static CDBSinger* Singer() { return registry_->FindSingerById(0, 0); }
  static int Phoneme(const char* name) { return Singer()->GetDictionary()->FindPhoneme(name); }

  // The stationary part of a vowel recorded at `key` cents.
  static CDBDataPhUPart* StationaryPart(const char* vowel, float key = 0.0f) {
    auto* voice = dynamic_cast<CDBVoice*>(Singer()->FindChild("voice"));
    auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
    CDBDataPhU* unit = normal->FindPhU(Phoneme(vowel));
    for (int i = 0; i < unit->GetChildCount(); ++i) {
      if (unit->PartAt(i) != nullptr && unit->PartAt(i)->keyPitch == key) return unit->PartAt(i);
    }
    return unit->PartAt(0);
  }

  // Appends a note event of `length` frames: stationary on `first` (second empty), or the two-phoneme
  // unit first -> second. Its frames play at `pitch` cents with dynamics 0.5.
  static NoteEvent* Place(SynthInstance& instance, int length, const char* first, const char* second = nullptr,
                          float pitch = 0.0f) {
    TrackTimeline& timeline = *instance.GetTimeline();
    NoteEventIterator it = timeline.PushNoteEvent(length);
    NoteEvent& event = *it;
    event.candidate.part = StationaryPart(first);
    event.leftPhoneme = Phoneme(first);
    event.rightPhoneme = second != nullptr ? Phoneme(second) : -1;
    event.bank = 0;
    event.program = 0;
    event.stationary = 1;
    event.overlap = 0;
    event.stretchLength = length;
    for (int f = event.startFrame; f < event.endFrame; ++f) {
      FrameParams& p = *timeline.FrameParamsAt(f);
      p.pitch = pitch;
      p.noteTargetPitch = pitch;
      p.tunedTargetPitch = pitch;
      p.dynamics = 0.5f;
      timeline.FrameSlotAt(f)->unitPosition = static_cast<float>(f - event.startFrame);
    }
    return &event;
  }

  static tkz::test::FakeCatalogue* catalogue_;
  static VoiceRegistry* registry_;
};

inline tkz::test::FakeCatalogue* InstanceFixture::catalogue_ = nullptr;
inline VoiceRegistry* InstanceFixture::registry_ = nullptr;

// A frame with an EpR model: excitation (gain, depth, slope), an EpR resonance at 300 Hz and listed
// resonances at 500 Hz, 1500 Hz, ... with the given amplitudes, and a pitch in cents.
inline void MakeModelFrame(CSMSFrame& frame, float gain, const std::vector<double>& amplitudes,
                           float pitch = 0.0f, float slope = -1e-4f, float depth = 20.0f) {
  frame.Free(FrameBits::kAll, 1, 0);
  frame.mask = 0;
  FrameLayout layout;
  layout.mask = FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope | FrameBits::kPitch;
  layout.resonances = static_cast<int32_t>(amplitudes.size());
  layout.epRResonances = 1;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  frame.mask |= FrameBits::kPitchInCents;
  frame.pitch = pitch;
  frame.epRGain = gain;
  frame.epRSlopeDepth = depth;
  frame.epRSlope = slope;
  frame.epRResonances[0]->Set(300.0, gain - 10.0, 100.0);
  for (size_t i = 0; i < amplitudes.size(); ++i) {
    frame.resonances[i]->Set(500.0 + 1000.0 * static_cast<double>(i), amplitudes[i], 80.0);
  }
}

}  // namespace TKZ5::test
