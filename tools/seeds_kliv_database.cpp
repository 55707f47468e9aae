// Writes compact KLIV databases made by our own builder as fuzz seeds into <folder>/fuzz_kliv_database/:
// the fixture tree with short tracks of few partials, and a tree without tracks.
#include <string>

#include "tools/kliv_fixture.h"
#include "tools/seed_files.h"

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_kliv_database", &folder)) return status;
  bool ok = true;
  // SaveFile writes "<root name>.dat".
  const auto write = [&](NPW::CDBKLIV& root, const char* name) {
    root.SetName((folder + "/" + name).c_str());
    ok = root.SaveFile() == 0 && ok;
  };
  NPW::CDBKLIV fixture;
  kliv_fixture::BuildDatabase(fixture, {0.03, 3});
  write(fixture, "fixture");

  NPW::CDBKLIV labelsOnly;
  labelsOnly.EnsurePlacements();
  auto* side = static_cast<NPW::CChunkArray*>(labelsOnly.FindChild("release"));
  NPW::CDBKLIVLabel* label = kliv_fixture::Label(*side, "L", 0, "Vibrato", kliv_fixture::LabelConfig(0.4f, 1.0f));
  auto* sample = kliv_fixture::Add(*label, new NPW::CDBKLIVSample, "a");
  kliv_fixture::Add(*sample, kliv_fixture::Config(kliv_fixture::SampleConfig(false, 220.0, true)), "config");
  write(labelsOnly, "labels_only");
  return ok ? 0 : 1;
}
