#pragma once

// Damage done to a copy of a database file, the ways files are damaged in the world: emptied, cut
// short, a stretch overwritten (a bad sector reads as zeros), a byte flipped.
//
//   tkz::test::DamageFile(folder + "/testvoice.ddb", tkz::test::Damage{tkz::test::Damage::kCutAt, 0.5});
//
// Also the copy itself: a voices folder whose singer voice is a copy of the test voice (to damage) while
// the common database and the multiphone database are the originals, linked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tkz::test {

struct Damage {
  enum Kind {
    kEmptied,      // no bytes left
    kCutAt,        // cut to `fraction` of its size
    kKeepBytes,    // cut to `bytes` bytes
    kZeroedStretch,  // `bytes` bytes from `fraction` of its size on overwritten with zeros
    kFlippedByte,  // the byte at offset `bytes` with its bit 0x20 flipped (a letter changes case)
  };
  Kind kind;
  double fraction = 0.0;
  int64_t bytes = 0;
  const char* name = "";
};

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// False when the file could not be read or written back.
inline bool DamageFile(const std::string& path, const Damage& damage) {
  std::vector<uint8_t> bytes = FileBytes(path);
  if (bytes.empty()) return false;
  switch (damage.kind) {
    case Damage::kEmptied:
      bytes.clear();
      break;
    case Damage::kCutAt:
      bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * damage.fraction));
      break;
    case Damage::kKeepBytes:
      if (damage.bytes < 0 || static_cast<size_t>(damage.bytes) > bytes.size()) return false;
      bytes.resize(static_cast<size_t>(damage.bytes));
      break;
    case Damage::kZeroedStretch: {
      const auto from = static_cast<size_t>(static_cast<double>(bytes.size()) * damage.fraction);
      if (damage.bytes < 0 || from + static_cast<size_t>(damage.bytes) > bytes.size()) return false;
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), damage.bytes, uint8_t{0});
      break;
    }
    case Damage::kFlippedByte:
      if (damage.bytes < 0 || static_cast<size_t>(damage.bytes) >= bytes.size()) return false;
      bytes[static_cast<size_t>(damage.bytes)] ^= 0x20;
      break;
  }
  return WriteFileBytes(path, bytes);
}

// `folder`/testvoice: a copy of the test voice's folder (its ddi, ddb and side files); `folder`/common,
// `folder`/kliv and `folder`/vibstyle: links to the originals, except the folder named `ownCopy` (one
// to damage), which is a copy too. False when any step failed.
inline bool CopyTestVoices(const std::string& voices, const std::string& folder, const std::string& ownCopy = "") {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const std::string& copied : {std::string("testvoice"), ownCopy}) {
    if (copied.empty()) continue;
    fs::copy(fs::path(voices) / copied, fs::path(folder) / copied, fs::copy_options::recursive, error);
    if (error) return false;
  }
  for (const char* shared : {"common", "kliv", "vibstyle"}) {
    if (!fs::exists(fs::path(voices) / shared) || shared == ownCopy) continue;
    fs::create_directory_symlink(fs::path(voices) / shared, fs::path(folder) / shared, error);
    if (error) return false;
  }
  return true;
}

}  // namespace tkz::test
