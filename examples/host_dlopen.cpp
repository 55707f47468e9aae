// A host that knows the engine only through include/tkz/tkz.h: it loads libtkz.so at run time, finds
// the five manager functions by name, drives all 32 engines for a few frames at each output rate,
// shuts everything down and unloads the library, then does it all once more.
//
//   host_dlopen <path to libtkz.so> [common singer database path]
//
// Exit status 0 when every step gave what a host expects; otherwise a line on stderr says what did not.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tkz/tkz.h"

namespace {

// The smallest catalogue a host can hand over: no singer voices of its own, one common database.
class CommonDatabase final : public TKZ5::CatalogueCommonDatabase {
 public:
  explicit CommonDatabase(std::u16string path) : path_(std::move(path)) {}
  const char16_t* GetPath() override { return path_.c_str(); }
  int64_t GetStyleCount() override { return 0; }
  TKZ5::CatalogueStyleItem* GetStyle(const int64_t*) override { return nullptr; }

 private:
  std::u16string path_;
};

class Catalogue final : public TKZ5::HostVoiceCatalogue {
 public:
  explicit Catalogue(std::u16string commonPath) : common_(std::move(commonPath)) {}
  int32_t GetVoiceCount(int32_t kind) override { return kind == 1 ? 1 : 0; }
  TKZ5::CatalogueVoice* GetVoice(const int64_t*, int32_t) override { return nullptr; }
  TKZ5::CatalogueVoice* FindVoice(const int32_t*, const int32_t*, int32_t) override { return nullptr; }
  int32_t GetCommonDatabaseCount() override { return 1; }
  TKZ5::CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) override {
    return index != nullptr && *index == 0 ? &common_ : nullptr;
  }
  int32_t GetKlivDatabaseCount() override { return 0; }
  TKZ5::CatalogueKlivDatabase* GetKlivDatabase(const int64_t*) override { return nullptr; }
  bool RegisterKlivAlias(const char16_t*, const int32_t*) override { return false; }

 private:
  CommonDatabase common_;
};

std::u16string Widen(const char* text) {
  std::u16string wide;
  for (const char* c = text; *c != '\0'; ++c) wide.push_back(static_cast<unsigned char>(*c));
  return wide;
}

int Fail(const char* what) {
  std::fprintf(stderr, "host_dlopen: %s\n", what);
  return 1;
}

using CreateManager = TKZ5::IManager* (*)();
using DestroyManager = void (*)(TKZ5::IManager*);
using HasManager = bool (*)(TKZ5::IManager*);
using InitializeManager = int32_t (*)(TKZ5::IManager*, TKZ5::HostVoiceCatalogue*);
using TerminateManager = int32_t (*)(TKZ5::IManager*);

template <class F>
F Find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

int Session(const char* libraryPath, Catalogue& catalogue) {
  void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  auto create = Find<CreateManager>(library, "GLN_TKZ_CreateManager");
  auto destroy = Find<DestroyManager>(library, "GLN_TKZ_DestroyManager");
  auto has = Find<HasManager>(library, "GLN_TKZ_HasManager");
  auto initialize = Find<InitializeManager>(library, "GLN_TKZ_InitializeManager");
  auto terminate = Find<TerminateManager>(library, "GLN_TKZ_TerminateManager");
  if (!create || !destroy || !has || !initialize || !terminate) return Fail("an export is missing");
  // Nothing but the exports is visible.
  if (dlsym(library, "_ZN4TKZ519GlobalVoiceRegistryEv") != nullptr) return Fail("an internal symbol is visible");

  TKZ5::IManager* manager = create();
  if (manager == nullptr || !has(manager) || create() != manager) return Fail("no single manager");
  if (initialize(manager, &catalogue) != 0) return Fail("initialise failed");
  if (manager->GetMaxEngineCount() != 32) return Fail("not 32 engines");

  const int32_t rates[3] = {44100, 48000, 96000};
  std::vector<TKZ5::IEngine*> engines;
  for (int i = 0; i < 32; ++i) {
    TKZ5::IEngine* engine = manager->CreateEngine();
    if (engine == nullptr) return Fail("an engine could not be created");
    if (engine->Configure(TKZ5::EngineConfig{rates[i % 3], 256, "host", 0, 0, 1, 0}) != 0) {
      return Fail("configure failed");
    }
    if (engine->Start() != 0 || engine->GetState() != 4) return Fail("start failed");
    engines.push_back(engine);
  }
  if (manager->CreateEngine() != nullptr) return Fail("a 33rd engine was created");
  if (manager->GetEngineCount() != 32) return Fail("the engine count is not 32");

  std::vector<int16_t> samples(1024);
  for (int frame = 0; frame < 8; ++frame) {
    for (int i = 0; i < 32; ++i) {
      TKZ5::PcmBuffer out{rates[i % 3] == 44100 ? 256 : 1024, samples.data()};
      if (engines[i]->Render(TKZ5::MidiEventList{0, nullptr}, &out) != 0) return Fail("render failed");
      if (rates[i % 3] == 44100 && out.count != 256) return Fail("a 44,100 Hz frame is not 256 samples");
      for (int s = 0; s < out.count; ++s) {
        if (samples[static_cast<size_t>(s)] != 0) return Fail("a silent engine made sound");
      }
    }
  }
  for (TKZ5::IEngine* engine : engines) {
    if (engine->Release() != 0) return Fail("release failed");
  }
  if (manager->GetEngineCount() != 0) return Fail("engines left after release");
  if (terminate(manager) != 0) return Fail("terminate failed");
  destroy(manager);
  if (has(manager)) return Fail("the manager survived destroy");
  if (dlclose(library) != 0) return Fail(dlerror());
  // The library is really gone: a host can load a new version in its place.
  if (void* still = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return Fail("the library stayed loaded after dlclose");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: host_dlopen <libtkz.so> [common singer database]");
  Catalogue catalogue(Widen(argc > 2 ? argv[2] : "/nonexistent-tkz-voices/common/common.ddi"));
  for (int round = 0; round < 2; ++round) {
    if (Session(argv[1], catalogue) != 0) return 1;
  }
  std::printf("host_dlopen: two sessions of 32 engines, library unloaded after each\n");
  return 0;
}
