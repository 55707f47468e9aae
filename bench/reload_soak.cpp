// What a host keeps of the library after unloading it. Each cycle is what a plug-in host does: dlopen
// libtkz.so, create and initialise the manager on the example host's catalogue, let one engine sing the
// built-in score (its multiphone note included, unless --plain), release the engine, terminate and
// destroy the manager, dlclose. After each cycle the heap is trimmed (malloc_trim) and its bytes in use
// (mallinfo2) printed, with the growth since the first cycle; the program fails when the last cycle's
// heap lies more than the bound above the first's.
//
//   reload_soak [--plain] [--cycles N] [--library PATH] [--voices DIR]
//
// FFTW is linked into this program, so it stays loaded between cycles: its planner's own state (kept
// for whoever uses FFTW in the process) is made once and does not count as the library's.

#include <dlfcn.h>
#include <fftw3.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtin_score.h"
#include "host_catalogue.h"
#include "loaded_exports.h"
#include "performance.h"
#include "tkz/tkz.h"

namespace {

// The heap growth over the cycles after the first that a host may see, in bytes.
constexpr long long kBoundBytes = 512 * 1024;

// One cycle; false (with a line on stderr) when a step fails.
bool Cycle(const std::string& libraryPath, const std::string& voices, bool plain) {
  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "reload_soak: %s\n", dlerror());
    return false;
  }
  tkz_sing::LoadedExports exports;
  bool ok = exports.Find(library);
  if (ok) {
    tkz_sing::HostCatalogue catalogue(voices);
    TKZ5::IManager* manager = exports.create();
    ok = manager != nullptr && exports.initialize(manager, &catalogue) == 0;
    TKZ5::IEngine* engine = ok ? manager->CreateEngine() : nullptr;
    ok = engine != nullptr;
    if (ok) {
      std::vector<tkz_sing::ScoreNote> notes = tkz_sing::BuiltinScoreNotes();
      if (plain) notes[tkz_sing::kBuiltinMultiphoneNote].multiphone = false;
      tkz_sing::Performance performance(engine, notes, {}, catalogue.Multiphone(), catalogue.VibratoStyles());
      std::string failure;
      ok = performance.Begin(&failure) == 0;
      int16_t block[tkz_sing::kMaxFrameSamples];
      while (ok && !performance.Done()) ok = performance.RenderNext(block, nullptr) >= 0;
      ok = ok && performance.Finish(block) >= 0;
      if (!ok) std::fprintf(stderr, "reload_soak: the score could not be sung %s\n", failure.c_str());
      engine->Release();
    }
    if (manager != nullptr) {
      exports.terminate(manager);
      exports.destroy(manager);
    }
  }
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "reload_soak: %s\n", dlerror());
    ok = false;
  }
  return ok;
}

long long HeapInUse() {
  malloc_trim(0);
  return static_cast<long long>(mallinfo2().uordblks);
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = TKZ_LIBRARY_PATH;
  std::string voices = TKZ_TEST_VOICES_DIR;
  int cycles = 6;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plain") {
      plain = true;
    } else if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--voices" && i + 1 < argc) {
      voices = argv[++i];
    } else {
      std::fprintf(stderr, "usage: reload_soak [--plain] [--cycles N] [--library PATH] [--voices DIR]\n");
      return 2;
    }
  }
  if (cycles < 2) cycles = 2;
  // FFTW loaded for the program's life (see above).
  fftwf_free(fftwf_malloc(16));
  long long first = 0;
  long long last = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    if (!Cycle(library, voices, plain)) return 1;
    last = HeapInUse();
    if (cycle == 1) first = last;
    std::printf("cycle %d: heap in use %.3f MB, %+.3f MB since the first\n", cycle, last / 1048576.0,
                (last - first) / 1048576.0);
  }
  const long long growth = last - first;
  std::printf("%s score, %d cycles: %+.3f MB per cycle after the first (bound %.1f MB over all)\n",
              plain ? "plain" : "built-in", cycles, growth / 1048576.0 / (cycles - 1), kBoundBytes / 1048576.0);
  return growth <= kBoundBytes ? 0 : 1;
}
