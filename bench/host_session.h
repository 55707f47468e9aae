#pragma once

// The benchmarks' host: the synthetic test voices written once per program into a temporary folder,
// the example host's catalogue of them and the library's manager initialised with it, as tkz-sing
// sets itself up. Include it in one source file of a benchmark program that links tkz_sing_host.
//
//   tkz_bench::HostSession& session = tkz_bench::TheHostSession("tkz_bench_mine");
//   TKZ5::IEngine* engine = session.manager != nullptr ? session.manager->CreateEngine() : nullptr;

#include <filesystem>
#include <string>

#include "host_catalogue.h"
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

}  // namespace tkz_bench
