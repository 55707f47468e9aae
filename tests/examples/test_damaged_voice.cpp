// tkz-sing with a lyric the voice cannot sing and with damaged voice files, as a user meets them: each
// run fails with exit status 1, one line of tkz-sing's own that says what is wrong (beside the engine's
// line naming the damaged file), and no WAV file. Voice files damaged under a running engine (cut short
// after the voice opened) fade the voice out instead of clicking, and a multiphone note whose voice
// frames cannot be read sounds no louder than it does on an intact voice.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host_catalogue.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"
#include "sound_judges.h"
#include "sung_score.h"
#include "support/byte_builder.h"
#include "support/damaged_files.h"

namespace {

using tkz::test::Damage;
using tkz::test::TempFolder;

const std::string kVoices = TKZ_TEST_VOICES_DIR;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::vector<std::string> errorLines;
};

// Runs tkz-sing with the arguments (each quoted for the shell; ours hold no quote).
ProgramRun RunTkzSing(const std::vector<std::string>& args, const std::string& scratch) {
  std::string command = std::string("'") + TKZ_SING_PROGRAM + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  const std::string out = scratch + "/stdout.txt";
  const std::string err = scratch + "/stderr.txt";
  command += " >'" + out + "' 2>'" + err + "'";
  ProgramRun run;
  const int raw = std::system(command.c_str());
  run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadAll(out);
  run.errorLines = Lines(ReadAll(err));
  return run;
}

struct RefusalCase {
  const char* name;
  const char* file;  // the voice file damaged, or null
  Damage damage;
  const char* score;  // the score's text, or null for the built-in score
  const char* said;   // a part of tkz-sing's line
  const char* folder = "testvoice";  // the damaged file's folder among the voices
};

// Sings the case; the run must fail with status 1, tkz-sing's one line saying `said`, at most one line
// of the engine's naming the damaged file, nothing on stdout and no WAV file.
void ExpectRefusal(const RefusalCase& c) {
  SCOPED_TRACE(c.name);
  TempFolder folder;
  ASSERT_TRUE(tkz::test::CopyTestVoices(kVoices, folder.path(), c.folder == std::string("testvoice") ? "" : c.folder));
  if (c.file != nullptr) {
    ASSERT_TRUE(tkz::test::DamageFile(folder.path() + "/" + c.folder + "/" + c.file, c.damage));
  }
  const std::string wav = folder.path() + "/sung.wav";
  std::vector<std::string> args = {"--voices", folder.path(), "-o", wav};
  if (c.score != nullptr) {
    const std::string score = folder.path() + "/song.score";
    std::ofstream(score) << c.score;
    args.insert(args.end(), {"--score", score});
  }
  const ProgramRun run = RunTkzSing(args, folder.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(wav));
  int own = 0;
  int engine = 0;
  for (const std::string& line : run.errorLines) {
    if (line.rfind("tkz-sing: ", 0) == 0) {
      ++own;
      EXPECT_NE(line.find(c.said), std::string::npos) << line;
    } else if (line.rfind("tkz: ", 0) == 0) {
      ++engine;
      // The line names the database (a singer database by its index, whichever of its files is damaged).
      EXPECT_NE(line.find("/" + std::string(c.folder) + "/"), std::string::npos) << line;
      EXPECT_NE(line.find("\" cannot be used: "), std::string::npos) << line;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(own, 1);
  EXPECT_EQ(engine, c.file != nullptr ? 1 : 0);
}

TEST(DamagedVoice, PhonemesTheVoiceLacksAreNamedWithTheirScoreLine) {
  const RefusalCase cases[] = {
      {"a typo", nullptr, {}, "A3 0 500 zz\n", "song.score, line 1: the voice testvoice has no phoneme \"zz\""},
      {"one phoneme of three", nullptr, {}, "# two notes\nA3 0 500 k a\n\nC4 600 500 k x a\n",
       "song.score, line 4: the voice testvoice has no phoneme \"x\" (its phonemes: Sil a i u e o n g k s)"},
  };
  for (const RefusalCase& c : cases) ExpectRefusal(c);
}

TEST(DamagedVoice, AVoiceWhoseFilesAreDamagedIsAFailedRun) {
  const char* const said = "could not be loaded; nothing was sung";
  const RefusalCase cases[] = {
      {"index emptied", "testvoice.ddi", {Damage::kEmptied}, nullptr, said},
      {"index cut to half", "testvoice.ddi", {Damage::kCutAt, 0.5}, nullptr, said},
      {"index with a zeroed sector", "testvoice.ddi", {Damage::kZeroedStretch, 0.4, 512}, nullptr, said},
      {"data cut to half", "testvoice.ddb", {Damage::kCutAt, 0.5}, nullptr, said},
      {"data cut in its middle", "testvoice.ddb", {Damage::kCutAt, 0.63}, nullptr, said},
      {"data nearly empty", "testvoice.ddb", {Damage::kKeepBytes, 0.0, 1024}, nullptr, said},
      {"data header's tag byte flipped", "testvoice.ddb", {Damage::kFlippedByte, 0.0, 0}, nullptr, said},
  };
  for (const RefusalCase& c : cases) ExpectRefusal(c);
}

TEST(DamagedVoice, ADamagedDatabaseBesideTheVoiceIsAFailedRun) {
  // The other databases tkz-sing hands to the engine: the common singer (whose vibrato the long notes
  // sing), the multiphone database (the recorded attack and release) and the vibrato-style database.
  // One damaged header byte makes each unusable; the engine names it, and the run fails without a WAV
  // rather than singing the notes without what the database holds.
  const char* const lost = "could not be loaded; nothing was sung";
  const RefusalCase cases[] = {
      {"common index's header", "common.ddi", {Damage::kFlippedByte, 0.0, 4}, nullptr, lost, "common"},
      {"common data's tag", "common.ddb", {Damage::kFlippedByte, 0.0, 0}, nullptr, lost, "common"},
      {"multiphone database's header", "kliv.dat", {Damage::kFlippedByte, 0.0, 4}, nullptr, lost, "kliv"},
      {"multiphone database emptied", "kliv.dat", {Damage::kEmptied}, nullptr, lost, "kliv"},
      {"vibrato-style database's header", "kliv.dat", {Damage::kFlippedByte, 0.0, 4}, nullptr, lost, "vibstyle"},
  };
  for (const RefusalCase& c : cases) ExpectRefusal(c);
}

// ---- voice files cut while the engine sings ----

// The built-in score sung by one engine on a copy of the test voices, through tkz-sing's host code,
// with `damage` done to the copy's data file after the voice opened (given its path).
template <class Damage>
tkz::test::SungScore SingWithDataDamaged(Damage&& damage) {
  tkz::test::SungScore sung;
  TempFolder folder;
  if (!tkz::test::CopyTestVoices(kVoices, folder.path())) {
    sung.failure = "no copy of the voices";
    return sung;
  }
  // One manager per process: the shared session steps aside, and opens again when next used.
  tkz::test::SingingSession::Get().Close();
  tkz_sing::HostCatalogue catalogue(folder.path());
  TKZ5::IManager* manager = GLN_TKZ_CreateManager();
  if (manager == nullptr || GLN_TKZ_InitializeManager(manager, &catalogue) != 0) {
    sung.failure = "the manager did not initialise";
  } else {
    TKZ5::IEngine* engine = manager->CreateEngine();
    if (!damage(folder.path() + "/testvoice/testvoice.ddb") || engine == nullptr) {
      sung.failure = "no damage or no engine";
    } else {
      tkz::test::SingingSession::Perform(engine, tkz::test::BuiltinNotes(), {tkz_sing::SingMode::kSequenced, 44100},
                                         &sung, {}, catalogue.Multiphone());
    }
    if (engine != nullptr) engine->Release();
  }
  if (manager != nullptr) {
    GLN_TKZ_TerminateManager(manager);
    GLN_TKZ_DestroyManager(manager);
  }
  return sung;
}

// The data file cut to `keepBytes` bytes (negative: left whole).
tkz::test::SungScore SingWithDataCutTo(int64_t keepBytes) {
  return SingWithDataDamaged([keepBytes](const std::string& data) {
    std::error_code error;
    if (keepBytes >= 0) std::filesystem::resize_file(data, static_cast<uintmax_t>(keepBytes), error);
    return !error;
  });
}

int64_t DataFileSize() {
  std::error_code error;
  const auto size = std::filesystem::file_size(kVoices + "/testvoice/testvoice.ddb", error);
  return error ? -1 : static_cast<int64_t>(size);
}

int PeakOf(const std::vector<int16_t>& x, int64_t first, int64_t end) {
  int peak = 0;
  for (int64_t n = std::max<int64_t>(first, 0); n < std::min<int64_t>(end, static_cast<int64_t>(x.size())); ++n) {
    peak = std::max(peak, std::abs(static_cast<int>(x[static_cast<size_t>(n)])));
  }
  return peak;
}

// The largest step between neighbouring samples of the whole render.
int LargestStep(const std::vector<int16_t>& x) { return tkz::test::MaxStep(x, 0, static_cast<int64_t>(x.size())); }

const tkz::test::SungScore& WholeVoiceRender() {
  static const tkz::test::SungScore sung = SingWithDataCutTo(-1);
  return sung;
}

// The largest step of each output block of `cut` beyond what the whole voice's largest step allows
// there: that step, scaled by how much louder (RMS) `cut` sings than the whole voice over the blocks
// around it (steps grow with the level: a louder sound steps as much larger), never scaled down; a cut
// that fades or silences the voice keeps the whole voice's largest step as its bound. Returns the worst
// excess in samples (<= 0: none) and its block.
constexpr int64_t kLevelBlocks = 8;  // either side: about 50 ms
struct StepExcess {
  int excess;
  int64_t frame;
};
StepExcess WorstStepExcess(const tkz::test::SungScore& cut, const tkz::test::SungScore& whole) {
  const int wholeStep = LargestStep(whole.samples);
  StepExcess worst{std::numeric_limits<int>::min(), -1};
  for (int64_t k = 0; k + 1 < static_cast<int64_t>(whole.frames.size()); ++k) {
    const int64_t first = whole.SampleOfFrame(k);
    const int64_t end = whole.SampleOfFrame(k + 1);
    const int64_t around = whole.SampleOfFrame(std::max<int64_t>(k - kLevelBlocks, 0));
    const int64_t aroundEnd = whole.SampleOfFrame(std::min<int64_t>(k + kLevelBlocks + 1, static_cast<int64_t>(whole.frames.size()) - 1));
    const double wholeRms = tkz::test::Rms(whole.samples, around, aroundEnd);
    const double louder = PeakOf(whole.samples, first, end) > tkz::test::kSoundingPeak && wholeRms > 0.0
                              ? std::max(1.0, tkz::test::Rms(cut.samples, around, aroundEnd) / wholeRms)
                              : 1.0;
    const int allowed = static_cast<int>(std::ceil(wholeStep * louder)) + tkz::test::kRoundingStep;
    const int excess = tkz::test::MaxStep(cut.samples, first, end) - allowed;
    if (excess > worst.excess) worst = {excess, k};
  }
  return worst;
}

// Cut in the middle, the voice sings what it can read and fades out where its frames end: no step of
// the render is larger than the largest of the whole voice's render, and no unit join clicks. Where the
// cut voice sings louder than the whole one, that step may be as much larger: the multiphone note's
// recorded attack is matched to singer frames the cut removes, so it stays silent (rather than sound at
// a level it cannot match: see the test below) and the singer's vowel, which on the whole voice sounds
// together with the attack's fading end, sounds alone, its peaks up to 2.4 dB higher for a few frames.
TEST(DamagedVoice, ADataFileCutUnderTheVoiceFadesOutWithoutAClick) {
  const tkz::test::SungScore& whole = WholeVoiceRender();
  ASSERT_EQ(whole.failure, "");
  const int64_t size = DataFileSize();
  ASSERT_GT(size, 0);
  for (const double fraction : {0.3, 0.5, 0.7}) {
    SCOPED_TRACE(fraction);
    const tkz::test::SungScore cut = SingWithDataCutTo(static_cast<int64_t>(static_cast<double>(size) * fraction));
    ASSERT_EQ(cut.failure, "");
    ASSERT_EQ(cut.samples.size(), whole.samples.size());
    // The cut took effect: somewhere the whole voice sounds and the cut one does not.
    int silenced = 0;
    int64_t lastSilenced = -1;
    for (int64_t k = 0; k + 1 < static_cast<int64_t>(whole.frames.size()); ++k) {
      const int64_t first = whole.SampleOfFrame(k);
      const int64_t end = whole.SampleOfFrame(k + 1);
      if (PeakOf(whole.samples, first, end) > tkz::test::kSoundingPeak && PeakOf(cut.samples, first, end) == 0) {
        ++silenced;
        lastSilenced = first;
      }
    }
    ASSERT_GT(silenced, 0);
    const StepExcess worst = WorstStepExcess(cut, whole);
    EXPECT_LE(worst.excess, 0) << "at kept frame " << worst.frame;
    // The judge hears a click where the cut silences the voice: a step there one beyond the whole
    // voice's largest step.
    tkz::test::SungScore clicked = cut;
    clicked.samples[static_cast<size_t>(lastSilenced)] = static_cast<int16_t>(LargestStep(whole.samples) + 2);
    EXPECT_GT(WorstStepExcess(clicked, whole).excess, 0);
    for (const tkz::test::JoinVerdict& join : tkz::test::JudgeJoins(cut)) {
      EXPECT_LE(join.joinStep, join.clickStep) << "join at kept frame " << join.frame;
    }
  }
}

// The unit parts below `array`.
void CollectParts(const TKZ5::CChunkArray& array, std::vector<const TKZ5::CDBDataPhUPart*>* parts) {
  for (int i = 0; i < array.GetChildCount(); ++i) {
    const TKZ5::CChunk* child = array.GetChild(i);
    if (const auto* part = dynamic_cast<const TKZ5::CDBDataPhUPart*>(child)) {
      parts->push_back(part);
    } else if (const auto* inner = dynamic_cast<const TKZ5::CChunkArray*>(child)) {
      CollectParts(*inner, parts);
    }
  }
}

// Every held vowel read half-way: the second half of each stationary unit's frames cannot be read any
// more (their chunk headers zeroed under the running voice, as a failing disk returns them), so each
// held note fades out where its frames end, and the next unit sings again.
TEST(DamagedVoice, AUnitWhoseFramesStopReadingHalfWayFadesOut) {
  const tkz::test::SungScore& whole = WholeVoiceRender();
  ASSERT_EQ(whole.failure, "");
  int zeroed = 0;
  const tkz::test::SungScore damaged = SingWithDataDamaged([&zeroed](const std::string& data) {
    // Where the frames lie, from the voice the engine opened.
    const TKZ5::CDBSinger* singer = TKZ5::GlobalVoiceRegistry().FindVoiceSinger(tkz_sing::kVoiceBank,
                                                                                 tkz_sing::kVoiceProgram);
    const auto* voice = singer != nullptr ? dynamic_cast<const TKZ5::CDBVoice*>(singer->FindChild("voice")) : nullptr;
    if (voice == nullptr || voice->stationary == nullptr) return false;
    std::vector<const TKZ5::CDBDataPhUPart*> parts;
    CollectParts(*voice->stationary, &parts);
    FILE* file = std::fopen(data.c_str(), "r+b");
    if (file == nullptr) return false;
    const uint8_t zeros[8] = {};
    for (const TKZ5::CDBDataPhUPart* part : parts) {
      for (int32_t i = part->frameCount / 2; i < part->frameCount; ++i) {
        std::fseek(file, static_cast<long>(part->FrameOffsetAt(i)), SEEK_SET);
        if (std::fwrite(zeros, 1, sizeof zeros, file) == sizeof zeros) ++zeroed;
      }
    }
    return std::fclose(file) == 0 && zeroed > 0;
  });
  ASSERT_EQ(damaged.failure, "");
  ASSERT_EQ(damaged.samples.size(), whole.samples.size());
  // Each silence the damage brings is reached by a fade: the block before it is at most half as loud
  // as that block of the whole voice, and nothing steps beyond the whole voice's largest step.
  int silences = 0;
  for (int64_t k = 1; k + 1 < static_cast<int64_t>(whole.frames.size()); ++k) {
    const auto peak = [&](const tkz::test::SungScore& s, int64_t f) {
      return PeakOf(s.samples, s.SampleOfFrame(f), s.SampleOfFrame(f + 1));
    };
    if (peak(damaged, k) != 0 || peak(damaged, k - 1) == 0 || peak(whole, k) <= tkz::test::kSoundingPeak) continue;
    ++silences;
    EXPECT_LE(peak(damaged, k - 1), peak(whole, k - 1) / 2) << "kept frame " << k;
  }
  EXPECT_GT(silences, 0);
  EXPECT_LE(LargestStep(damaged.samples), LargestStep(whole.samples) + tkz::test::kRoundingStep);
  for (const tkz::test::JoinVerdict& join : tkz::test::JudgeJoins(damaged)) {
    EXPECT_LE(join.joinStep, join.clickStep) << "join at kept frame " << join.frame;
  }
}

// Nearly nothing of the data file left under the voice: its frames read nothing, so the multiphone
// note's recorded attack has nothing to match its level to, and it must not sound at full level above
// a silent voice (on the whole voice the note peaks where this render may not go beyond). Two things
// keep it down, either one enough here: the voice fading while its frames do not read, and the
// multiphone unit staying silent without partials to match (its own test is in the KLIV tests).
TEST(DamagedVoice, AMultiphoneNoteOverUnreadableFramesIsNoLouderThanOnTheWholeVoice) {
  const tkz::test::SungScore& whole = WholeVoiceRender();
  ASSERT_EQ(whole.failure, "");
  const tkz::test::SungScore cut = SingWithDataCutTo(1024);
  ASSERT_EQ(cut.failure, "");
  ASSERT_EQ(cut.samples.size(), whole.samples.size());
  const tkz_sing::ScoreNote note = tkz::test::BuiltinNotes()[tkz_sing::kBuiltinMultiphoneNote];
  // The note with its recorded attack's lead before it and its release after it.
  const int64_t first = whole.SampleOfMs(note.startMs - 300);
  const int64_t end = whole.SampleOfMs(note.startMs + note.lengthMs + 300);
  const int wholePeak = PeakOf(whole.samples, first, end);
  ASSERT_GT(wholePeak, tkz::test::kSoundingPeak);
  EXPECT_LE(PeakOf(cut.samples, first, end), wholePeak);
  EXPECT_LE(tkz::test::JudgeLevel(cut.samples).peak, tkz::test::JudgeLevel(whole.samples).peak);
}

}  // namespace
