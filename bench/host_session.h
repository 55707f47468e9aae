#pragma once

// The benchmarks' host: the synthetic test voices written once per program into a temporary folder,
// the example host's catalogue of them and the library's manager initialised with it, as tkz-sing
// sets itself up. Include it in one source file of a benchmark program that links tkz_sing_host.
//
//   tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_mine");
//   TKZ5::IEngine* engine = session.manager != nullptr ? session.manager->CreateEngine() : nullptr;

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_catalogue.h"
#include "performance.h"
#include "tkz/tkz.h"
#include "tools/test_voices/test_voice_library.h"

namespace tkz_bench {

struct HostSession {
  explicit HostSession(const std::string& folderName) : folder(WrittenVoices(folderName)), catalogue(folder) {
    manager = GLN_TKZ_CreateManager();
    if (GLN_TKZ_InitializeManager(manager, &catalogue) != 0) manager = nullptr;
  }
  std::string folder;
  // Made after the voices are written: it looks for the multiphone database's file when made.
  tkz_sing::HostCatalogue catalogue;
  TKZ5::IManager* manager = nullptr;  // null when the voices could not be loaded

 private:
  static std::string WrittenVoices(const std::string& folderName) {
    const std::string folder = (std::filesystem::temp_directory_path() / folderName).string();
    tkz::testvoices::WriteTestVoices(folder);
    return folder;
  }
};

// The program's session, made on the first call (with that call's folder name) and kept to the end.
inline HostSession& TheHostSession(const std::string& folderName) {
  static HostSession* session = new HostSession(folderName);
  return *session;
}

// One engine of the session singing `notes` (sequenced, 44.1 kHz), begun and rendered up to its first
// audible frame, so that what is timed after it is the audible part (the muted pre-roll, during which
// the note messages arrive and are planned, is behind). The engine goes back with the object. Without
// a performance (false) the benchmark is skipped with the reason.
class AudibleEngine {
 public:
  AudibleEngine(benchmark::State& state, HostSession& session, const std::vector<tkz_sing::ScoreNote>& notes) {
    engine = session.manager != nullptr ? session.manager->CreateEngine() : nullptr;
    if (engine == nullptr) {
      state.SkipWithError("no engine (voices not loaded)");
      return;
    }
    auto begun = std::make_unique<tkz_sing::Performance>(engine, notes,
                                                         tkz_sing::PerformanceOptions{tkz_sing::SingMode::kSequenced, 44100});
    std::string failure;
    if (begun->Begin(&failure) != 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    int16_t block[tkz_sing::kMaxFrameSamples];
    while (begun->Frame() < begun->FirstKeptFrame()) begun->RenderNext(block, nullptr);
    performance = std::move(begun);
  }
  ~AudibleEngine() {
    performance.reset();
    if (engine != nullptr) engine->Release();
  }
  AudibleEngine(const AudibleEngine&) = delete;
  AudibleEngine& operator=(const AudibleEngine&) = delete;
  explicit operator bool() const { return performance != nullptr; }

  TKZ5::IEngine* engine = nullptr;
  std::unique_ptr<tkz_sing::Performance> performance;
};

}  // namespace tkz_bench
