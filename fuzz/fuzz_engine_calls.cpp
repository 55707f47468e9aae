// Drives the engine interface with a sequence of calls made from the input: any operation on any
// engine in any state, with bad sizes, counts, rates, frame numbers, null pointers and bad slots.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/engine_slots.h"
#include "tkz/tkz.h"
#include "tools/engine_fuzz_script.h"

namespace {

using namespace tkz_fuzz;

// Create and slot-state operations need no engine; every other code picks an existing engine by
// call.engine modulo the list size, so any index is valid.
void Call(TKZ5::IManager* manager, std::vector<TKZ5::IEngine*>& engines, const EngineCall& call) {
  const int code = call.code % kOperationCount;
  if (code == kCreate) {
    if (TKZ5::IEngine* engine = manager->CreateEngine()) engines.push_back(engine);
    return;
  }
  if (code == kSlotState) {
    // call.first goes in as the slot id unchanged, negative values included.
    TKZ5::GetEngineSlotState(call.first);
    TKZ5::StepEngineSlot(call.first, TKZ5::MidiEventList{0, nullptr}, nullptr);
    TKZ5::SetEngineSlotTuning(call.first, 440.0f);
    return;
  }
  // Until an engine has been created, engine operations are skipped.
  if (engines.empty()) return;
  const size_t index = call.engine % engines.size();
  TKZ5::IEngine* engine = engines[index];
  static const int32_t kRates[] = {44100, 48000, 96000, 22050, 0, -1};
  static const int32_t kCapacities[] = {256, 255, 441, 558, 557, 1200, 0, -5};
  // 1200 samples is the largest capacity in kCapacities, so this one static buffer serves every
  // render.
  static std::vector<int16_t> samples(1200);
  static const float kValues[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  static const float kPhases[34] = {};
  static TKZ5::PhonemeEntry entries[2] = {};
  const std::string longName(300, 'n');
  float asFloat;
  // The raw bits of call.second become a float, so NaN, infinities and denormals reach SetTuning
  // and SetNamedValue.
  std::memcpy(&asFloat, &call.second, sizeof asFloat);
  switch (code) {
    case kRelease:
      // The pointer leaves the list only when Release returns 0; otherwise it stays and is
      // released again when the input ends.
      if (engine->Release() == 0) engines.erase(engines.begin() + static_cast<std::ptrdiff_t>(index));
      break;
    case kConfigure: {
      const char* names[] = {"alto", nullptr, longName.c_str(), ""};
      // In C++, call.first % 6 lies in -5 .. 5; adding 5 for negatives maps it into 0 .. 5. For
      // example, -3 gives 2 (96000) and -6 gives 5 (-1).
      engine->Configure(TKZ5::EngineConfig{kRates[call.first % 6 + (call.first < 0 ? 5 : 0)],
                                           (call.second & 1) != 0 ? 300 : 256, names[(call.second >> 1) & 3], 0, 0,
                                           (call.second >> 3) % 3, 0});
      break;
    }
    case kStart: engine->Start(); break;
    case kStop: engine->Stop(); break;
    case kReset: {
      const uint8_t flag = static_cast<uint8_t>(call.first);
      engine->Reset((call.second & 1) != 0 ? nullptr : &flag);
      break;
    }
    case kRender: {
      // Casting to uint32_t keeps the index in 0 .. 7 even for negative call.first.
      TKZ5::PcmBuffer out{kCapacities[static_cast<uint32_t>(call.first) % 8], samples.data()};
      const TKZ5::MidiEventList events{(call.second & 1) != 0 ? -1 : 0, nullptr};
      TKZ5::FrameInfo info{};
      if ((call.second & 2) != 0) {
        engine->RenderWithInfo(events, (call.second & 4) != 0 ? nullptr : &out, &info);
      } else {
        engine->Render(events, (call.second & 4) != 0 ? nullptr : &out);
      }
      break;
    }
    case kStep: {
      TKZ5::FrameInfo info{};
      engine->StepWithoutAudio(TKZ5::MidiEventList{call.first % 2 == 0 ? 0 : -1, nullptr},
                               (call.second & 1) != 0 ? nullptr : &info);
      break;
    }
    case kTuning: engine->SetTuning(asFloat); break;
    // call.first % 64 ranges from -63 to 63.
    case kResetSegments: engine->ResetCurveSegments(call.first % 64, call.second); break;
    case kAddSegment: {
      // For negative call.first the remainder is negative, so lengths run from -4 to 4.
      const int32_t length = call.first % 5;  // at most the four values held
      engine->AddCurveSegment(TKZ5::CurveSegmentInput{0, length, 0, length, length,
                                                      (call.second & 1) != 0 ? nullptr : kValues,
                                                      (call.second & 2) != 0 ? nullptr : kValues, 0});
      break;
    }
    case kStartPosition: engine->SetStartPosition(call.first, (call.second & 1) != 0 ? nullptr : kPhases); break;
    case kPlayParameters:
      engine->SetPlayParameters(TKZ5::PlayParameters{{call.first, call.second, call.first % 3}}, call.second);
      break;
    case kController: engine->SetController(call.first, call.second); break;
    case kPhonemes:
      // The count call.first % 3 lies in -2 .. 2 against a two-entry array, or a null array when
      // bit 0 is set.
      engine->SetPhonemeSequence((call.second & 1) != 0 ? nullptr : entries, call.first % 3, call.second, call.first);
      break;
    case kMove: engine->MovePhonemePosition(call.first); break;
    case kLatency: {
      int32_t frames = 0;
      engine->GetLatency((call.first & 1) != 0 ? nullptr : &frames);
      break;
    }
    case kIdle: engine->IsIdle(); break;
    case kNamedValue: engine->SetNamedValue((call.first & 1) != 0 ? nullptr : "a.b", asFloat, 1, 0.0f, 0.0f); break;
    case kLive: engine->SetLiveParameters(TKZ5::LiveVoiceControls{{call.first, call.second, 0, 0, 0, 0}}); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One initialised manager serves every input (initialising is the other target's subject); each
  // input releases the engines it created.
  static TKZ5::IManager* manager = [] {
    // The catalogue is static so it lives as long as the manager made from it.
    static tkz::test::FakeCatalogue catalogue;
    catalogue.secondKindCount = 1;
    catalogue.AddCommonDatabase("/nonexistent-tkz-fuzz/common.ddi");
    TKZ5::IManager* made = GLN_TKZ_CreateManager();
    // The lambda runs once; if creation or initialisation fails, manager stays null and every
    // input returns at once with no retry.
    return made != nullptr && GLN_TKZ_InitializeManager(made, &catalogue) == 0 ? made : nullptr;
  }();
  if (manager == nullptr) return 0;
  ByteReader reader(data, size);
  CallScript script;
  Fields(reader, script);
  std::vector<TKZ5::IEngine*> engines;
  for (const EngineCall& call : script.calls) Call(manager, engines, call);
  // Engines not removed by a kRelease call are released here, so no engine outlives its input.
  for (TKZ5::IEngine* engine : engines) engine->Release();
  return 0;
}
