#pragma once

// A manager initialised on a catalogue of the synthetic voice and a KLIV database folder (the fixture's,
// see kliv_database_folder.h), torn down with everything it made however the test leaves. The engine
// tests that sing multiphone notes share it.

#include <cstdint>
#include <string>
#include <vector>

#include "started_test_engine.h"
#include "support/fake_catalogue.h"
#include "tkz/tkz.h"

namespace TKZ5 {

class MultiphoneSession {
 public:
  static constexpr int32_t kKlivId = 3;

  explicit MultiphoneSession(const std::string& klivFolder) {
    const std::string voices = TKZ_TEST_VOICES_DIR;
    catalogue_.AddVoice(u"testvoice", voices + "/testvoice/testvoice.ddi", 0, 0);
    catalogue_.AddCommonDatabase(voices + "/common/common.ddi");
    database_ = &catalogue_.AddKlivDatabase(u"mp", klivFolder, kKlivId);
    manager_ = GLN_TKZ_CreateManager();
    initialised_ = manager_ != nullptr && GLN_TKZ_InitializeManager(manager_, &catalogue_) == 0;
  }
  ~MultiphoneSession() { TearDownEngineManager(manager_); }
  MultiphoneSession(const MultiphoneSession&) = delete;
  MultiphoneSession& operator=(const MultiphoneSession&) = delete;

  bool Initialised() const { return initialised_; }
  // The manager initialised again on the same catalogue (after a terminate): 0, or what it returned.
  int32_t InitializeAgain() { return GLN_TKZ_InitializeManager(manager_, &catalogue_); }
  IManager* Manager() const { return manager_; }
  // The catalogue index of the fixture's label "soft" on the attack or release side, or -1.
  int32_t SoftIndex(bool attackSide) const {
    for (const auto& label : database_->labels) {
      if (label.attack == (attackSide ? 1 : 0) && label.pathNames == std::vector<std::string>{"soft"}) return label.index;
    }
    return -1;
  }

 private:
  tkz::test::FakeCatalogue catalogue_;
  tkz::test::FakeKlivDatabase* database_ = nullptr;
  IManager* manager_ = nullptr;
  bool initialised_ = false;
};

}  // namespace TKZ5
