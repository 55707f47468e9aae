// Renders a 1.5 s unit of the fixture KLIV database (the glide sample "multiph" on its attack side) on
// a glide target through the kvrna_ exports, writes it to a 16-bit mono WAV file and prints
//   samples=N expected=M pitch_err=E
// with N the samples delivered until the unit ended, M the samples its time map implies and E the mean
// absolute pitch error in cents against the unit's target curve (autocorrelation every 20 ms).
//
//   kliv_render out.wav [--trace]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/kliv_fixture.h"
#include "tools/kliv_unit_render.h"
#include "tools/wav_output.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.wav [--trace]\n", argv[0]);
    return 2;
  }
  const bool trace = argc > 2 && std::strcmp(argv[2], "--trace") == 0;
  char pattern[] = "/tmp/kliv_render_XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (folder == nullptr || kliv_fixture::WriteDatabase(folder) != 0) {
    std::fprintf(stderr, "cannot write the fixture database\n");
    return 1;
  }
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder);
  int status = 1;
  if (db != nullptr) {
    kliv_render::UnitSpec spec;
    spec.side = 0;
    spec.path = {"soft"};
    spec.name = "multiph";
    spec.duration = 1.5f;
    spec.target = kliv_render::Target::kGlide;
    const kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);
    kvrna_free_compact_kliv_db(db);
    if (r.ok) {
      if (wav_output::WriteMono16(argv[1], wav_output::ToPcm16(r.samples), 44100)) {
        status = 0;
      } else {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
      }
      if (trace) {
        for (const auto& p : r.pitch) std::printf("t=%.3f measured=%.1f target=%.1f\n", p.time, p.measured, p.target);
      }
      std::printf("samples=%zu expected=%d pitch_err=%.2f\n", r.samples.size(), r.expected, r.pitchError);
    } else {
      std::fprintf(stderr, "the unit could not be loaded and configured\n");
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
