// Writes voice-parameter keyword texts as fuzz seeds into <folder>/fuzz_voice_parameter_text/: every
// keyword of the table with a value of its kind, and a few texts of several blocks.
#include <string>
#include <vector>

#include "synth/parameters/voice_parameter_set.h"
#include "tools/seed_files.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_voice_parameter_text", &folder)) {
    return status;
  }
  std::string every;
  for (int id = 0; id < TKZ5::kVoiceParameterCount; ++id) {
    every += TKZ5::VoiceParameterKeywords[id];
    switch (TKZ5::VoiceParameterKinds[id]) {
      case TKZ5::kParameterScalar: every += " = 12.5\n"; break;
      case TKZ5::kParameterText: every += " name.sms\n"; break;
      case TKZ5::kParameterSampledList: every += " 0 1; 8 2; 9 4\n"; break;
      default: every += " 0 0.2 0.5 0.7 0.5 0.1 1 0.9\n"; break;
    }
    if (id % 40 == 39) every += "\n/ next block\n";
  }
  const std::string blocks = "FrameSize 1000\r\nWindowType 12.5\n\nOverlap=25\nType 2\n\n\nAmpSineList 0 1 10 2";
  bool ok = tkz_seeds::WriteSeedFile(folder, "every_keyword.txt", {0}, Bytes(every));
  ok = tkz_seeds::WriteSeedFile(folder, "blocks.txt", {0}, Bytes(blocks)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "index_list.txt", {1}, Bytes(blocks)) && ok;
  return ok ? 0 : 1;
}
