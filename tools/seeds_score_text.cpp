// Writes fuzz seeds for tkz-sing's score text into <folder>/fuzz_score_text/: the built-in score, the
// forms a line can take (names, numbers, flat marks, comments, blank and CRLF lines) and one text for
// each refusal, so the fuzzer starts on both sides of every check.
#include <string>
#include <utility>
#include <vector>

#include "builtin_score.h"
#include "tools/seed_files.h"

int main(int argc, char** argv) {
  std::string folder;
  if (int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_score_text", &folder); status != 0) {
    return status;
  }
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"builtin", std::string(tkz_sing::BuiltinScoreText())},
      {"names", "C4 0 500 k a\nF#3 500 250 s u n # legato\nBb-1 900 10 a\nG9 1000 16383 o\n"},
      {"flat_marks", "C4= 0 500 k a\n62 500 250 n i\n64= 750 250 =\nA#3= 1000 10 a\n"},
      {"bad_flat_mark", "=C4 0 500 a\n"},
      {"crlf_blank_comments", "# heading\r\n\r\n69 0 1 a # one\r\n\t70\t5\t7\tn\te\r\n"},
      {"long_lyric", "60 0 100 a b c d e f g h i j k l m n o p\n"},
      {"no_final_newline", "60 0 100 a"},
      {"bad_pitch", "60 0 500 a\n128 600 500 a\n"},
      {"bad_name", "H4 0 500 a\n"},
      {"zero_length", "60 0 0 a\n"},
      {"negative_length", "60 0 -5 a\n"},
      {"long_length", "60 0 16384 a\n"},
      {"out_of_order", "60 500 100 a\n62 400 100 a\n"},
      {"too_many_phonemes", "60 0 100 a a a a a a a a a a a a a a a a a\n"},
      {"long_phoneme", "60 0 100 abcdefghijklmnop\n"},
      {"overlong_line", "60 0 100 a" + std::string(300, ' ') + "\n"},
      {"not_ascii", "60 0 100 \xc3\xa4\n"},
      {"missing_lyric", "60 0 100\n"},
      {"empty", ""},
  };
  bool ok = true;
  for (const auto& [name, text] : texts) {
    ok = tkz_seeds::WriteSeedFile(folder, name, {}, std::vector<uint8_t>(text.begin(), text.end())) && ok;
  }
  return ok ? 0 : 1;
}
