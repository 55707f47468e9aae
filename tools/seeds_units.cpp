// Writes fuzz seeds for the voice unit readers, made by their own writers, into
// <folder>/fuzz_voice_units/. Each seed starts with the target's mode byte (see fuzz_voice_units.cpp),
// and every chunk is written in both framings.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "tools/test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;

// A sound chunk as the data file holds it: rate, channels, sample count, samples.
class SoundChunk : public CChunk {
 public:
  // The body takes 18 bytes: 4 for the rate, 2 for the channels, 4 for the count and 8 for the
  // four 16-bit samples.
  SoundChunk() : CChunk(MakeTag("SND ")) {}
  int WriteBody(ChunkStream& stream) override {
    const int16_t samples[] = {100, -100, 200, -200};
    stream.Write32(int32_t{44100});
    stream.Write16(int16_t{1});
    stream.Write32(int32_t{4});
    stream.Write16Array(samples, 4);
    return 0;
  }
};

// One region is made per count; frame i has time 0.01*i and pitch 100*i in cents, and the region
// lasts 0.01 times its count, so {3, 4, 5, 2} gives four regions with 14 frames in all.
CSMSGenericTrack* NewTrack(const std::vector<int>& counts) {
  auto* track = new CSMSGenericTrack();
  for (size_t r = 0; r < counts.size(); ++r) {
    auto* region = new CSMSRegion();
    for (int i = 0; i < counts[r]; ++i) {
      auto* frame = new CSMSFrame();
      frame->time = 0.01 * i;
      FrameLayout layout;
      layout.mask = FrameBits::kPitch;
      frame->Allocate(layout, 1);
      frame->mask |= FrameBits::kPitchInCents;
      frame->pitch = 100.0f * static_cast<float>(i);
      region->AddFrame(frame);
    }
    region->duration = 0.01 * counts[r];
    track->AddRegion(region, -1);
  }
  return track;
}

// Bit 0 of mode picks indexed framing and bit 1 picks database version 2 instead of 3; other bits,
// such as 8, aren't read here and reach the target only through the leading mode byte.
bool WriteSeed(const std::filesystem::path& path, uint8_t mode, CChunk& chunk) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return false;
  {
    // The stream lives in its own block, so it's gone before the temporary file is flushed and
    // read back.
    ChunkStream stream(file, 0);
    stream.indexed = (mode & 1) != 0 ? 1 : 0;
    stream.databaseVersion = (mode & 2) != 0 ? 2 : 3;
    chunk.Write(stream);
  }
  std::vector<uint8_t> bytes(1, mode);
  std::fflush(file);
  std::fseek(file, 0, SEEK_SET);
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "seeds_units: cannot write %s\n", path.c_str());
    return false;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return true;
}

// A part holding an EpR and a RES track and a sound chunk.
template <class Part>
Part* NewUnitPart(float key) {
  // The part gets mark 1, its key pitch and three children in order: an EpR track of 14 frames, a
  // RES track of 6 frames and a four-sample sound chunk.
  auto* part = new Part();
  part->mark = 1;
  part->keyPitch = key;
  CSMSGenericTrack* epr = NewTrack({3, 4, 5, 2});
  epr->SetName("EpR");
  part->AddChild(epr);
  CSMSGenericTrack* res = NewTrack({2, 2, 2});
  res->SetName("RES");
  part->AddChild(res);
  auto* sound = new SoundChunk();
  sound->SetName("SND");
  part->AddChild(sound);
  return part;
}

CDBVVibratoSection* NewSection(uint8_t type, float position, int32_t flags) {
  auto* section = new CDBVVibratoSection();
  section->type = type;
  section->position = position;
  section->fieldFlags = flags;
  return section;
}

// Units of a small synthetic test voice with their tracks and samples copied from its data file, in
// both framings (the index framing with each part's index data).
bool WriteVoiceSeeds(const std::filesystem::path& folder) {
  // The test voice is written into a fresh directory from mkdtemp, which is removed at the end
  // whether or not the seeds succeeded.
  std::string pattern = (std::filesystem::temp_directory_path() / "tkz_seed_units_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  const std::string work = pattern;
  tkz::testvoices::VoiceOptions options;
  options.minimal = true;
  bool ok = tkz::testvoices::WriteTestVoice(work, options) == 0;
  // Once ok is false, each inner loop breaks on entry, so no more voice seeds are tried.
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    for (const char* kind : {"stationary", "articulation"}) {
      if (!ok) break;
      // A fresh tree each time: a streamed write moves the parts' positions into the seed.
      CDBSinger singer(nullptr, work.c_str(), options.name.c_str(), 44100.0f, 0);
      // Open and BuildChildren run on each new singer, so each seed starts from the voice as
      // stored on disk.
      singer.Open();
      singer.BuildChildren();
      auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
      CDBDataPhU* unit = nullptr;
      if (voice != nullptr && std::string(kind) == "stationary") {
        auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
        if (normal != nullptr) unit = normal->FindPhU(singer.GetDictionary()->FindPhoneme("a"));
      } else if (voice != nullptr) {
        // The articulation seed is unit "a" under the "Sil" category.
        auto* silence = dynamic_cast<CChunkArray*>(voice->articulation->FindChild("Sil"));
        if (silence != nullptr) unit = dynamic_cast<CDBDataPhU*>(silence->FindChild("a"));
      }
      if (unit == nullptr) {
        ok = false;
        break;
      }
      unit->separate = 0;  // the parts inline, so the seed stands alone
      // The unit reads from the singer's data stream only during its write, and the pointer is
      // cleared right after, while the singer still exists.
      unit->sourceStream = singer.GetDataStream();
      ok &= WriteSeed(folder / ("voice_" + std::string(kind) + "_unit_" + std::to_string(mode)), mode, *unit);
      unit->sourceStream = nullptr;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_units <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_voice_units";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "seeds_units: cannot create %s\n", folder.c_str());
    return 1;
  }
  bool ok = true;
  // Streamed (mode 0 by class, 8 by tag) and indexed (mode 1 and 9, version 3; 3 and 11, version 2).
  const uint8_t kModes[] = {0, 8, 1, 9, 3, 11};
  // make is called once per mode, so every framing writes a freshly built chunk, and unique_ptr
  // deletes it after the write.
  auto seed = [&](const char* name, auto make) {
    for (uint8_t mode : kModes) {
      auto chunk = make();
      ok &= WriteSeed(folder / (std::string(name) + "_" + std::to_string(mode)), mode, *chunk);
    }
  };

  // Six seeds come from each maker, named by mode, for example stationary_part_0 through
  // stationary_part_11.
  seed("stationary_part", [] { return std::unique_ptr<CChunk>(NewUnitPart<CDBVStationaryPhUPart>(6000.0f)); });
  seed("articulation_part", [] { return std::unique_ptr<CChunk>(NewUnitPart<CDBVArticulationTargetPhUPart>(6200.0f)); });
  seed("note_to_note_part", [] {
    auto* part = NewUnitPart<CDBVNoteToNotePhUPart>(6000.0f);
    part->secondKeyPitch = 6400.0f;
    return std::unique_ptr<CChunk>(part);
  });
  seed("vibrato_unit", [] {
    auto* phu = new CDBVVibratoPhU();
    phu->phuId = 2;
    auto* part = NewUnitPart<CDBVVibratoPhUPart>(6000.0f);
    // The vibrato part gets field flags 5 and two sections: type 1 at 0.5 with all fields, and
    // type 0 at 0.2 with field flags 0x12.
    part->fieldFlags = 5;
    part->AddSection(NewSection(1, 0.5f, CDBVVibratoSection::kAllFields));
    part->AddSection(NewSection(0, 0.2f, 0x12));
    phu->AddChild(part);
    return std::unique_ptr<CChunk>(phu);
  });
  seed("stationary_unit", [] {
    auto* phu = new CDBVStationaryPhU();
    phu->separate = 0;  // children stored in the same file
    phu->phuId = 1;
    // The two parts are added in descending key pitch, 6200 before 6000.
    phu->AddChild(NewUnitPart<CDBVStationaryPhUPart>(6200.0f));
    phu->AddChild(NewUnitPart<CDBVStationaryPhUPart>(6000.0f));
    return std::unique_ptr<CChunk>(phu);
  });
  seed("vqm_sample", [] {
    auto* sample = new CDBVVQMSample();
    sample->valueA = 3;
    CSMSGenericTrack* sms = NewTrack({2, 2});
    sms->SetName("SMS");
    sample->AddChild(sms);
    return std::unique_ptr<CChunk>(sample);
  });
  seed("voice", [] {
    auto* voice = new CDBVoice();
    voice->separate = 0;
    // separate = 0 at the voice, its stationary group and its unit keeps every child inline; the
    // articulation "a" gets phoneme index 0 and no units.
    voice->BuildChildren(nullptr);
    auto* normal = new CDBVStationary();
    normal->SetName("normal");
    normal->separate = 0;
    auto* phu = new CDBVStationaryPhU();
    phu->separate = 0;
    phu->phuId = 0;
    phu->AddChild(NewUnitPart<CDBVStationaryPhUPart>(6000.0f));
    normal->AddChild(phu);
    voice->AddToStationary(normal);
    auto* articulation = new CDBVArticulation();
    articulation->SetName("a");
    articulation->separate = 0;
    articulation->phonemeIndex = 0;
    voice->AddToArticulation(articulation);
    return std::unique_ptr<CChunk>(voice);
  });
  // Index files hold each part's index data after its children; no writer of ours produces it, so
  // these are laid out field by field: part body, no children, index data, name.
  struct Raw {
    // Name of the seed file.
    const char* name;
    // Mode byte: 1 is indexed at version 3 and 3 is indexed at version 2, as in WriteSeed.
    uint8_t mode;
    // Four-character chunk tag, written without a terminator.
    const char* tag;
    std::vector<int32_t> words;  // the index data as 32-bit words
  };
  // The word tables are written exactly as listed, after the part body and a zero child count.
  const Raw raws[] = {
      {"part_index_data", 1, "STAp", {0, 2, 64, 0, 96, 0, 44100, 0x00000001, 0, 0, 0, 0, -1, -1, -1, -1}},
      {"articulation_index_v3", 1, "ARTp", {2, 64, 0, 96, 0, 44100, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 1, 0, 2}},
      {"articulation_index_v2", 3, "ARTx", {1, 2, 64, 0, 96, 0, 44100, 1, 4, 0, 0, 0, 1, 1, 1, 5, 6}},
  };
  for (const Raw& raw : raws) {
    std::vector<uint8_t> bytes(1, raw.mode);
    auto put = [&bytes](const void* data, size_t n) {
      const auto* p = static_cast<const uint8_t*>(data);
      bytes.insert(bytes.end(), p, p + n);
    };
    // The chunk header takes 24 bytes: offset 0, tag, size 0 and two int32 flags 0 and 1; the body
    // is then a double, a 2-byte mark and five floats, 30 bytes.
    const int64_t offset = 0;
    const uint32_t size = 0;
    const int32_t flags[2] = {0, 1};
    put(&offset, 8);
    put(raw.tag, 4);
    put(&size, 4);
    put(flags, 8);
    const double storedDouble = 0.0;
    const int16_t mark = 1;
    const float fields[5] = {6000.0f, 0.0f, 0.0f, 0.6f, 90.0f};
    put(&storedDouble, 8);
    put(&mark, 2);
    put(fields, 20);
    // A zero count stands for no children, so the index data follows at once.
    const uint32_t none = 0;
    put(&none, 4);
    put(raw.words.data(), raw.words.size() * 4);
    // The name is the single character '0' after a length of 1, with no terminator;
    // part_index_data totals 1 + 24 + 30 + 4 + 64 + 4 + 1 = 128 bytes.
    const uint32_t nameLength = 1;
    put(&nameLength, 4);
    bytes.push_back('0');
    // A file that can't be opened marks ok false and the loop goes on to the next layout.
    FILE* out = std::fopen((folder / raw.name).c_str(), "wb");
    if (out == nullptr) {
      ok = false;
      continue;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  // The test-voice seeds come last, and their result is folded into the exit status.
  ok &= WriteVoiceSeeds(folder);
  return ok ? 0 : 1;
}
