#pragma once

// A voice registry over the synthetic test voices (tools/test_voices): the singing voice as bank 0,
// program 0, with its catalogue settings (or the ones given), and the common singer; the voice is loaded
// up front.
//
//   VoiceRegistry* registry = tkz::test::TestVoiceRegistry::Open(TKZ_TEST_VOICES_DIR);
//   VoiceRegistry* neutral = tkz::test::TestVoiceRegistry::Open(TKZ_TEST_VOICES_DIR, {0, 0, 0, 0});
//   ...
//   tkz::test::TestVoiceRegistry::Close();

#include <algorithm>
#include <string>

#include "support/fake_catalogue.h"
#include "voicedb/voice_registry.h"

namespace tkz::test {

// The voice's parameters as the catalogue and the voice request give them.
struct TestVoiceSettings {
  int bre = 10;
  int bri = 64;
  int cle = 20;
  int gen = 30;
};

class TestVoiceRegistry {
 public:
  static TKZ5::VoiceRegistry* Open(const std::string& voices, const TestVoiceSettings& settings = {}) {
    catalogue_ = new FakeCatalogue();
    catalogue_->AddVoice(u"testvoice", voices + "/testvoice/testvoice.ddi", 0, 0,
                         {{u"bre", settings.bre}, {u"bri", settings.bri}, {u"cle", settings.cle}, {u"gen", settings.gen}});
    catalogue_->AddCommonDatabase(voices + "/common/common.ddi");
    registry_ = new TKZ5::VoiceRegistry();
    registry_->SetVoiceCatalogue(catalogue_);
    TKZ5::VoiceRequest request{};
    request.bank = 0;
    request.program = 0;
    request.bre = settings.bre;
    request.bri = settings.bri;
    request.cle = settings.cle;
    request.gen = settings.gen;
    const std::u16string name = u"testvoice";
    std::copy(name.begin(), name.end(), request.name);
    const TKZ5::VoiceRequestList list{1, &request};
    registry_->SetVoiceRequestListRaw(&list);
    // The request binds the voice in Initialize; binding it again would only add a slot.
    if (!registry_->Initialize() || registry_->FindSingerById(0, 0) == nullptr) {
      Close();
      return nullptr;
    }
    return registry_;
  }
  static void Close() {
    if (registry_ != nullptr) registry_->Unload();
    delete registry_;
    delete catalogue_;
    registry_ = nullptr;
    catalogue_ = nullptr;
  }

 private:
  static inline FakeCatalogue* catalogue_ = nullptr;
  static inline TKZ5::VoiceRegistry* registry_ = nullptr;
};

}  // namespace tkz::test
