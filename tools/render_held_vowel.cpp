// Sings one held "a" with the synthetic test voice and writes it as a WAV file, so a listener (or a
// pitch tracker) can hear what the engine renders.
//
//   render_held_vowel OUT.wav [MIDI-NOTE]      (note 0..127, default 69 = A4 at 440 Hz)
//
// The test voices are built into a temporary folder with the singer-database builder, the voice is
// loaded through a registry as the engine's hosts do, and one 2-second note of the stationary "a" is
// laid on a started instance's timeline: the part recorded nearest the note, its held region read back
// and forth, at dynamics 0.5. The output is 88,200 samples of 44.1 kHz mono 16-bit PCM. Exit status 0,
// 1 on a failure (with a reason on stderr), 2 for bad arguments.

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/output_block.h"
#include "support/test_voice_registry.h"
#include "synth/synth_instance.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kHop = 256;
constexpr int kNoteSamples = 2 * kSampleRate;
constexpr int kNoteFrames = (kNoteSamples + kHop - 1) / kHop;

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

// The stationary "a" part recorded nearest the pitch (louder dynamics on a tie).
TKZ5::CDBDataPhUPart* NearestPart(TKZ5::CDBSinger* singer, float pitch) {
  auto* voice = dynamic_cast<TKZ5::CDBVoice*>(singer->FindChild("voice"));
  auto* normal = voice != nullptr ? dynamic_cast<TKZ5::CDBData*>(voice->stationary->FindChild("normal")) : nullptr;
  TKZ5::CDBDataPhU* unit = normal != nullptr ? normal->FindPhU(singer->GetDictionary()->FindPhoneme("a")) : nullptr;
  TKZ5::CDBDataPhUPart* best = nullptr;
  for (int i = 0; unit != nullptr && unit->PartAt(i) != nullptr; ++i) {
    TKZ5::CDBDataPhUPart* part = unit->PartAt(i);
    if (best == nullptr || std::fabs(part->keyPitch - pitch) < std::fabs(best->keyPitch - pitch) ||
        (part->keyPitch == best->keyPitch && part->dynamics > best->dynamics)) {
      best = part;
    }
  }
  return best;
}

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
  const float pitch = static_cast<float>(note - 69) * 100.0f;  // cents relative to 440 Hz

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
    TKZ5::CDBSinger* singer = registry->FindSingerById(0, 0);
    TKZ5::CDBDataPhUPart* part = singer != nullptr ? NearestPart(singer, pitch) : nullptr;
    if (part == nullptr || part->frameCount < 2) {
      tkz::test::TestVoiceRegistry::Close();
      return Fail("the voice has no stationary \"a\"");
    }
    // The unit's frames (the vowel between the recording's lead-in and lead-out), read back and forth.
    const int32_t span = part->frameCount - 1;

    TKZ5::TrackTimeline& timeline = *instance.GetTimeline();
    TKZ5::NoteEvent& event = *timeline.PushNoteEvent(kNoteFrames);
    event.candidate.part = part;
    event.leftPhoneme = singer->GetDictionary()->FindPhoneme("a");
    event.rightPhoneme = -1;
    event.bank = 0;
    event.program = 0;
    event.stationary = 0;
    event.stretchLength = kNoteFrames;
    for (int f = 0; f < kNoteFrames; ++f) {
      TKZ5::FrameSlot* slot = timeline.FrameSlotAt(f);
      TKZ5::FrameParams* params = timeline.FrameParamsAt(f);
      if (slot == nullptr || params == nullptr) break;
      const int32_t turn = f % (2 * span);
      slot->unitPosition = static_cast<float>((turn <= span ? turn : 2 * span - turn));
      params->pitch = pitch;
      params->noteTargetPitch = pitch;
      params->dynamics = 0.5f;
    }
    // The output lags the frames by one hop.
    const TKZ5::MidiEventList none{0, nullptr};
    TKZ5::OutputBlock block;
    for (int n = 0; n <= kNoteFrames; ++n) {
      instance.RenderBlock(none, &block, nullptr);
      if (n > 0) samples.insert(samples.end(), block.samples, block.samples + kHop);
    }
    instance.Stop();
  }
  tkz::test::TestVoiceRegistry::Close();
  samples.resize(kNoteSamples);

  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
  if (file == nullptr) return Fail(std::string("cannot write ") + argv[1] + ": " + sf_strerror(nullptr));
  const sf_count_t written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const int closed = sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) return Fail("short write");
  return 0;
}
