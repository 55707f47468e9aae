// Sings one held "a" with the synthetic test voice and writes it as a WAV file, so a listener (or a
// pitch tracker) can hear what the engine renders.
//
//   render_held_vowel OUT.wav [MIDI-NOTE]      (note 0..127, default 69 = A4 at 440 Hz)
//
// The test voices are built into a temporary folder with the singer-database builder, the voice is
// loaded through a registry as the engine's hosts do, and one 2-second note "a" is sent to a started
// instance as NRPN events; the sequenced planner plans it (lead-in from silence, the held vowel, the
// release) and the whole plan is rendered: 44.1 kHz mono 16-bit PCM. Exit status 0, 1 on a failure
// (with a reason on stderr), 2 for bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/output_block.h"
#include "support/nrpn_encoder.h"
#include "support/test_voice_registry.h"
#include "synth/instance/synth_instance.h"
#include "tools/test_voices/test_voice_library.h"
#include "tools/wav_output.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kHop = 256;

int Fail(const std::string& reason) {
  std::fprintf(stderr, "render_held_vowel: %s\n", reason.c_str());
  return 1;
}

// A folder of its own under the system's temporary folder, removed when the tool ends.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "render_held_vowel.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: render_held_vowel OUT.wav [MIDI-NOTE]\n");
    return 2;
  }
  int note = 69;
  if (argc == 3) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || value < 0 || value > 127) {
      std::fprintf(stderr, "render_held_vowel: the note is a MIDI note number 0..127\n");
      return 2;
    }
    note = static_cast<int>(value);
  }

  TemporaryFolder folder;
  if (folder.path.empty()) return Fail("cannot make a temporary folder");
  std::string error;
  if (tkz::testvoices::WriteTestVoices(folder.path.string(), &error) != 0) return Fail("test voices: " + error);
  TKZ5::VoiceRegistry* registry = tkz::test::TestVoiceRegistry::Open(folder.path.string());
  if (registry == nullptr) return Fail("the test voice does not load");

  std::vector<int16_t> samples;
  {
    TKZ5::SynthInstance instance(registry, nullptr);
    TKZ5::VoiceSetup setup;
    setup.mode = 1;
    if (instance.LoadVoice(setup) != 0 || instance.Start() != 0) {
      tkz::test::TestVoiceRegistry::Close();
      return Fail("the engine does not start");
    }
    // One 2 s note "a" as a host sends it; the sequenced planner plans it into units on the first frame.
    tkz::test::NrpnEncoder nrpn;
    nrpn.Note(tkz::test::NoteSpec().Key(note).Ms(2000).Lyric({"a"}));
    TKZ5::OutputBlock block;
    instance.RenderBlock(nrpn.List(), &block, nullptr);
    samples.assign(block.samples, block.samples + kHop);
    const TKZ5::MidiEventList none{0, nullptr};
    const int planned = instance.PlannedFrameCount();
    if (planned <= 0) {
      tkz::test::TestVoiceRegistry::Close();
      return Fail("the note was not planned");
    }
    // Through the planned end; the output lags the frames by one hop.
    for (int n = 1; n <= planned; ++n) {
      instance.RenderBlock(none, &block, nullptr);
      samples.insert(samples.end(), block.samples, block.samples + kHop);
    }
    instance.Stop();
  }
  tkz::test::TestVoiceRegistry::Close();

  if (!wav_output::WriteMono16(argv[1], samples, kSampleRate)) return Fail(std::string("cannot write ") + argv[1]);
  return 0;
}
