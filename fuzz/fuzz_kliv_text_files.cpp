// Feeds arbitrary bytes to the KLIV text readers. The first byte chooses the reader: 0 the segmentation
// file (".seg"), 1 its header form, 2 the level key file, 3 a folder's ".keywords" file, 4 a pointer file
// with the segmentation file it names (the same bytes).
#include <cstdint>
#include <string>

#include "fuzz/kliv_scratch_folder.h"
#include "kliv/db/kliv_key_names.h"
#include "kliv/samples/segmentation_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t reader = data[0] % 5;
  const std::string& folder = fuzz_kliv::ScratchFolder();
  switch (reader) {
    case 0:
    case 1: {
      if (!fuzz_kliv::WriteScratchFile(reader == 0 ? "unit.seg" : "unit.txt", data + 1, size - 1)) return 0;
      KLIVSampleState state;
      ReadSegmentationConfig((folder + "unit").c_str(), reader == 0 ? ".seg" : ".txt", &state);
      break;
    }
    case 2: {
      if (!fuzz_kliv::WriteScratchFile("levels.txt", data + 1, size - 1)) return 0;
      KlivLevelKeyRecord record;
      ReadKLIVKeyFile((folder + "levels.txt").c_str(), &record);
      break;
    }
    case 3: {
      if (!fuzz_kliv::WriteScratchFile(".keywords", data + 1, size - 1)) return 0;
      std::string folderName = folder;
      folderName.pop_back();
      ReadKeywordsFile(folderName.c_str());
      break;
    }
    default: {
      if (!fuzz_kliv::WriteScratchFile("unit.ptr", data + 1, size - 1)) return 0;
      if (!fuzz_kliv::WriteScratchFile("unit.seg", data + 1, size - 1)) return 0;
      KLIVSampleState state;
      KlivLevelFileRecord record;
      LoadSegmentationFile(folder.c_str(), (folder + "unit.ptr").c_str(), &state, &record);
      break;
    }
  }
  return 0;
}
