// Writes seed inputs for fuzz_effect_templates into <folder>/fuzz_effect_templates/: every template file
// the generator makes (effect_template_writer.h), behind the selector byte of its reader.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/effect_template_writer.h"
#include "tools/seed_files.h"

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string folder = tkz_seeds::TargetFolder(root, "fuzz_effect_templates");
  if (folder.empty()) return 1;
  const std::filesystem::path scratch = std::filesystem::path(folder) / "templates.tmp";
  if (!effect_template_writer::WriteEffectTemplates(scratch.string())) return 1;
  // Numbered in path order, not the directory's listing order: the same seed names on every run.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  int number = 0;
  for (const std::filesystem::path& file : files) {
    const std::string name = file.filename().string();
    const uint8_t selector = name.ends_with(".env") ? 2 : (name.find("frame") != std::string::npos ||
                                                          name == "PhaseAlignment.sms")
                                                             ? 1
                                                             : 0;
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The long collections are cut to their first 64 KiB: the fuzzer works on the structure.
    const size_t keep = std::min<size_t>(bytes.size(), 65536);
    tkz_seeds::WriteSeedFile(folder, "template_" + std::to_string(number++), {selector},
                             std::vector<uint8_t>(bytes.begin(), bytes.begin() + keep));
  }
  std::error_code error;
  std::filesystem::remove_all(scratch, error);
  return 0;
}
