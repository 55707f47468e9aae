// Writes call scripts and catalogue descriptions as fuzz seeds into <folder>/fuzz_catalogue/ and
// <folder>/fuzz_engine_calls/.
#include <string>
#include <vector>

#include "tools/engine_fuzz_script.h"
#include "tools/seed_files.h"

namespace {

using namespace tkz_fuzz;

// Serialises the spec field by field through Fields and stores it with no selector bytes, so the
// whole seed file is the spec.
template <class Spec>
bool WriteSpec(const std::string& folder, const std::string& name, Spec spec) {
  ByteWriter writer;
  Fields(writer, spec);
  return tkz_seeds::WriteSeedFile(folder, name, {}, writer.out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string catalogues = tkz_seeds::TargetFolder(root, "fuzz_catalogue");
  const std::string calls = tkz_seeds::TargetFolder(root, "fuzz_engine_calls");
  if (catalogues.empty() || calls.empty()) return 1;
  bool ok = true;

  CatalogueSpec usable;
  usable.secondKind = 1;
  usable.commons.push_back(CommonSpec{0, kMissing, {1, 5, 9, 13, 0, 17, 1000}});
  // ok &= does not short-circuit, so every later seed is still written after one fails; the exit
  // status is 1 if any write failed.
  ok &= WriteSpec(catalogues, "common-only", usable);

  // Starts from a copy of usable, so it keeps its one common entry, then adds five voices and five
  // lookups whose pairs include -1 and 200.
  CatalogueSpec voices = usable;
  voices.voices.push_back(VoiceSpec{0, 0, 1, kMissing, "alto", "", {{0, 10}, {4, 64}, {5, 3}}});
  voices.voices.push_back(VoiceSpec{0, 0, 2, kAsGiven, "alto2", "/nonexistent-tkz-fuzz/alto.ddb", {}});
  voices.voices.push_back(VoiceSpec{1, 0, 0, kMissing, "", "", {}});
  voices.voices.push_back(VoiceSpec{2, -1, 3, kTooLong, "neg", "", {}});
  voices.voices.push_back(VoiceSpec{4, 1, 1, kNull, "nopath", "", {}});
  voices.lookups = {{0, 1}, {0, 2}, {1, 1}, {-1, 0}, {200, 5}};
  ok &= WriteSpec(catalogues, "voices", voices);

  // The overrides disagree with the lists: voiceCountOverride 12 against five voices, and
  // commonCountOverride 3 against one common entry.
  CatalogueSpec disagreeing = voices;
  disagreeing.voiceCountOverride = 12;
  disagreeing.commonCountOverride = 3;
  disagreeing.klivs.push_back(KlivSpec{kMissing, "multi", 4, 1});
  disagreeing.klivs.push_back(KlivSpec{kTooLong, "long", 5, 0});
  ok &= WriteSpec(catalogues, "disagreeing-counts", disagreeing);

  // A default-constructed spec with nothing added.
  CatalogueSpec none;
  ok &= WriteSpec(catalogues, "empty", none);

  // One script from kCreate through configuration, segments, renders and controls to kStop and
  // kRelease, every call with second field 0.
  CallScript lifecycle;
  lifecycle.calls = {{kCreate, 0, 0, 0},        {kConfigure, 0, 1, 0},   {kTuning, 0, 0, 0x43dc0000},
                     {kResetSegments, 0, 2, 0}, {kAddSegment, 0, 3, 0},  {kStartPosition, 0, 0, 0},
                     {kStart, 0, 0, 0},         {kRender, 0, 3, 0},      {kRender, 0, 5, 2},
                     {kRender, 0, 0, 1},        {kStep, 0, 0, 0},        {kReset, 0, 1, 0},
                     {kPlayParameters, 0, 2, 7}, {kController, 0, 3, 127}, {kPhonemes, 0, 1, 0},
                     {kMove, 0, 1, 0},          {kLatency, 0, 0, 0},     {kIdle, 0, 0, 0},
                     {kNamedValue, 0, 0, 0},    {kLive, 0, 1, 2},        {kStop, 0, 0, 0},
                     {kRelease, 0, 0, 0}};
  ok &= WriteSpec(calls, "lifecycle", lifecycle);

  CallScript crowd;
  // 33 kCreate calls, then 30 alternating calls: even i gives kConfigure and odd i kStart, with
  // second field i and third i % 3, so i = 4 is {kConfigure, 4, 1, 0} and i = 5 is {kStart, 5, 2,
  // 0}.
  for (int i = 0; i < 33; ++i) crowd.calls.push_back({kCreate, 0, 0, 0});
  for (uint8_t i = 0; i < 30; ++i) crowd.calls.push_back({static_cast<uint8_t>(i % 2 == 0 ? kConfigure : kStart), i, i % 3, 0});
  ok &= WriteSpec(calls, "crowd", crowd);

  CallScript refused;
  // Includes kSlotState with third field 40 and with -1, and ends with kRelease twice in a row.
  refused.calls = {{kSlotState, 0, 40, 0}, {kSlotState, 0, -1, 0}, {kCreate, 0, 0, 0}, {kStart, 0, 0, 0},
                   {kConfigure, 0, 3, 1},  {kConfigure, 0, 0, 6},  {kRender, 0, 1, 4}, {kReset, 0, 0, 1},
                   {kAddSegment, 0, 0, 3}, {kMove, 0, 5, 0},       {kRelease, 0, 0, 0}, {kRelease, 0, 0, 0}};
  ok &= WriteSpec(calls, "refused", refused);
  return ok ? 0 : 1;
}
