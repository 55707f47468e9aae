// Writes fuzz seeds for the text readers of the platform layer and the string conversions:
//   fuzz_codepage/        UTF-8 made by our own converter from sample names, their UTF-16 units, and
//                         the ill-formed sequences the converter must replace;
//   fuzz_utf16_text/      UTF-16 units of sample names with surrogate pairs, unpaired and reversed
//                         surrogates, text after the terminator and an odd byte count;
//   fuzz_profile_string/  INI texts in the shapes the profile reader accepts (sections, comments,
//                         quotes, blanks, repeated keys, CR LF).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tools/seed_files.h"

namespace {

std::vector<uint8_t> UnitBytes(const std::u16string& units) {
  const auto* begin = reinterpret_cast<const uint8_t*>(units.data());
  return std::vector<uint8_t>(begin, begin + units.size() * sizeof(char16_t));
}

std::vector<uint8_t> TextBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// UTF-8 of the units by the platform converter (lone surrogates become U+FFFD).
std::vector<uint8_t> Utf8Of(const std::u16string& units) {
  using namespace tkz::platform;
  const int length = static_cast<int>(units.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, units.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, units.data(), length, reinterpret_cast<char*>(bytes.data()), size, nullptr, nullptr);
  return bytes;
}

// Sample names: ASCII, Latin with accents, kana, a character outside the basic plane, mixed.
const std::u16string kNames[] = {
    u"alto", u"C:\\voices\\Sop\u00e4n\u00f6 1", u"\u3046\u305f\u3054\u3048", u"\U0001F600", u"a\u00e9\u4e2d\U0001D11Ez",
};

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  bool ok = true;

  const std::string codepage = tkz_seeds::TargetFolder(root, "fuzz_codepage");
  ok = ok && !codepage.empty();
  int n = 0;
  for (const std::u16string& name : kNames) {
    ok &= tkz_seeds::WriteSeedFile(codepage, "utf8_" + std::to_string(n), {}, Utf8Of(name));
    ok &= tkz_seeds::WriteSeedFile(codepage, "utf16_" + std::to_string(n), {}, UnitBytes(name));
    ++n;
  }
  // Ill-formed UTF-8: a cut sequence, an overlong slash, an encoded surrogate, a stray continuation.
  ok &= tkz_seeds::WriteSeedFile(codepage, "ill_formed", {},
                                 TextBytes("a\xE3\x81" "b\xC0\xAF" "c\xED\xA0\x80" "d\x80" "e\xF4\x90\x80\x80"));
  ok &= tkz_seeds::WriteSeedFile(codepage, "lone_surrogates", {}, UnitBytes(u"x\xD800y\xDC00z"));

  const std::string utf16 = tkz_seeds::TargetFolder(root, "fuzz_utf16_text");
  ok = ok && !utf16.empty();
  n = 0;
  for (const std::u16string& name : kNames) ok &= tkz_seeds::WriteSeedFile(utf16, "name_" + std::to_string(n++), {}, UnitBytes(name));
  const struct {
    const char* file;
    std::u16string units;
  } surrogates[] = {
      {"unpaired_high", u"A\xD83D" u"B"},
      {"high_at_end", u"AB\xD83D"},
      {"unpaired_low", u"A\xDC00" u"B"},
      {"reversed_pair", u"\xDE00\xD83D"},
      {"after_terminator", std::u16string(u"ok\0\xD83D", 4)},
  };
  for (const auto& s : surrogates) ok &= tkz_seeds::WriteSeedFile(utf16, s.file, {}, UnitBytes(s.units));
  std::vector<uint8_t> odd = UnitBytes(u"\U0001F600x");
  odd.push_back(0x41);
  ok &= tkz_seeds::WriteSeedFile(utf16, "odd_byte_count", {}, odd);

  const std::string profile = tkz_seeds::TargetFolder(root, "fuzz_profile_string");
  ok = ok && !profile.empty();
  const struct {
    const char* file;
    const char* text;
  } profiles[] = {
      {"resampling", "[Resampling]\nquality = 2\n"},
      {"sections",
       "; engine settings\n[General]\nroot = \"C:\\voices\"\n\n[resampling]\n  Quality=3  \nfilter = 'long'\n"
       "[Resampling]\nquality = 9\n"},
      {"crlf_and_repeats", "[Resampling]\r\nquality=1\r\nquality=4\r\n;x=y\r\n[Other]\r\nkey\r\n= lone\r\n"},
      {"quotes", "[Resampling]\nquality = \"\"\nname = \"unclosed\nother = 'a\"\n"},
  };
  for (const auto& p : profiles) ok &= tkz_seeds::WriteSeedFile(profile, p.file, {}, TextBytes(p.text));

  return ok ? 0 : 1;
}
