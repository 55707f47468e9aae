// Writes the synthetic test voices into a folder: OUTDIR/testvoice/testvoice.{ddi,ddb},
// OUTDIR/common/common.{ddi,ddb}, OUTDIR/common/VQM.vdb and OUTDIR/kliv/kliv.dat (see
// tools/test_voices/test_voice_library.h).
// The same bytes every run.

#include <cstdio>
#include <string>

#include "tools/test_voices/test_voice_library.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: make_test_voices OUTDIR\n");
    return 2;
  }
  std::string error;
  const int status = tkz::testvoices::WriteTestVoices(argv[1], &error);
  if (status != 0) {
    std::fprintf(stderr, "make_test_voices: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
