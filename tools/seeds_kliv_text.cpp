// Writes KLIV text files as fuzz seeds into <folder>/fuzz_kliv_text_files/: segmentation files with
// every key, the header form, level key files, keyword files and pointer files. The first byte of each
// seed chooses the reader (see fuzz/fuzz_kliv_text_files.cpp).
#include <string>
#include <vector>

#include "kliv/db/kliv_key_names.h"
#include "tools/seed_files.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every configuration key with a value, as the segmentation and level key files write them.
std::string AllKeys(const char* lineEnd) {
  std::string text;
  int i = 0;
  for (const std::string& key : KLIVKeyNames()) text += key + " " + std::to_string(i++ * 7 % 120) + lineEnd;
  text += "stabilitySegmentation 0.25 0.5";
  text += lineEnd;
  text += "# a comment\n%hfc 3\n/relativeRate 1\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_kliv_text_files", &folder)) return status;
  bool ok = true;
  ok &= tkz_seeds::WriteSeedFile(folder, "seg_keys", {0}, Bytes(AllKeys("\n")));
  ok &= tkz_seeds::WriteSeedFile(folder, "seg_crlf", {0}, Bytes(AllKeys("\r\n")));
  ok &= tkz_seeds::WriteSeedFile(folder, "header", {1}, Bytes("0.1 0.9 -1200\n" + AllKeys("\n")));
  ok &= tkz_seeds::WriteSeedFile(folder, "header_bad", {1}, Bytes("0.9 0.1 0\nfadeReg 0.5\n"));
  ok &= tkz_seeds::WriteSeedFile(folder, "levels", {2}, Bytes(AllKeys("\n") + "KLIV.speed 300\nKLIV.f0.top x\n"));
  ok &= tkz_seeds::WriteSeedFile(folder, "keywords", {3}, Bytes("vibrato\r\nsoft\nwide"));
  ok &= tkz_seeds::WriteSeedFile(folder, "pointer", {4}, Bytes("unit extra words\nsecond line\n"));
  return ok ? 0 : 1;
}
