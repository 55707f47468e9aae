// tkz-sing: sings a score with the engine and writes it to a 16-bit mono WAV file.
//
//   tkz-sing [--score FILE] [--mode sequenced|realtime] [--rate 44100|48000|96000] [--pitch natural|flat]
//            [--vibrato normal|extreme|fast|slight|off] [--voices DIR] [-o OUT.wav]
//
// Without --score it sings its built-in score, one note with growl and one with a recorded attack and
// release from the multiphone database (without DIR/kliv/kliv.dat, and in the real-time mode, that note
// sings plain and a line on stderr says so); DIR holds the voices that tools/make_test_voices writes (the
// build's own test_voices folder unless given). The WAV is written as the engine renders, beside its
// name, and renamed onto it when complete (see wav_file.h); it starts kScoreLeadFrames (0.598 s) before
// the score's time 0. It prints the path of the WAV on stdout (a stdout that cannot take it fails the
// run); renders of more than 2 s of audio show their progress on stderr. Exit status: 0 sung, 1 failed
// (the reason on stderr), 2 bad command line.
//
// A host program: it includes only include/tkz/tkz.h and reaches libtkz.so through its exports.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_score.h"
#include "host_catalogue.h"
#include "lyric_check.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"
#include "wav_file.h"

#ifndef TKZ_SING_DEFAULT_VOICES
#define TKZ_SING_DEFAULT_VOICES "test_voices"
#endif

namespace {

constexpr const char* kUsage =
    "usage: tkz-sing [--score FILE] [--mode sequenced|realtime] [--rate 44100|48000|96000]\n"
    "                [--pitch natural|flat] [--vibrato normal|extreme|fast|slight|off] [--voices DIR] [-o OUT.wav]\n";
constexpr const char* kHelp =
    "Sings a score with the tkz engine into a 16-bit mono WAV file and prints the file's path.\n"
    "\n"
    "  --score FILE  a text score, one note per line: pitch start-ms length-ms phonemes..., e.g.\n"
    "                \"C4 0 500 k a\" (MIDI number or note name; \"#\" starts a comment). A \"=\" after the\n"
    "                pitch (\"C4= 0 500 k a\") sings that note flat. Without --score: the built-in score.\n"
    "  --mode M      sequenced (default): every note sent ahead with its length; realtime: a note-on and\n"
    "                a note-off as a player sends them (the engine starts a note 20-50 ms after its\n"
    "                note-on, its vowel 58 ms after, and ends it about 70 ms after the note-off; no flat\n"
    "                notes, no vibrato).\n"
    "  --rate R      44100 (default), 48000 or 96000 Hz.\n"
    "  --pitch P     natural (default): each note glides into its pitch from below and settles toward\n"
    "                it, so the middle of a note sits 18-42 cents flat (a run of short notes 35-66);\n"
    "                flat: every note at exactly its pitch and level (sequenced mode), a long note's\n"
    "                vibrato swinging around it.\n"
    "  --vibrato V   normal (default), extreme, fast, slight or off: the common singer's recorded vibrato\n"
    "                on notes of 1 s or more, from 0.3 s into the note, faded in over 0.35 s.\n"
    "  --voices DIR  the voices (default: the build's test_voices).\n"
    "  -o OUT.wav    the WAV file (default tkz-sing.wav); written beside it and renamed onto it once\n"
    "                complete, so a failed write leaves no half file under that name.\n"
    "\n"
    "The WAV starts 0.598 s before the score's time 0: the engine sings a note's consonants up to 0.4 s\n"
    "before the note (0.6 s with a recorded attack), and a note at 0 ms keeps them.\n"
    "Exit status: 0 sung, 1 failed (the reason on stderr), 2 bad command line.\n";
// A score file larger than this cannot be a score of whole lines of at most 256 characters that a
// person wrote; it is refused before it is read.
constexpr std::uintmax_t kMaxScoreBytes = 16u << 20;

struct Options {
  std::string scorePath;
  tkz_sing::SingMode mode = tkz_sing::SingMode::kSequenced;
  int rate = 44100;
  bool flat = false;
  tkz_sing::VibratoStyle vibrato = tkz_sing::VibratoStyle::kNormal;
  std::string voices = TKZ_SING_DEFAULT_VOICES;
  std::string output = "tkz-sing.wav";
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "tkz-sing: %s\n", message.c_str());
  return 1;
}

// Whether what was printed on stdout reached it; the reason in *reason when not. A stdout that cannot
// take it (a full device, a closed pipe) fails the run: what tkz-sing prints is part of its result.
bool StdoutReached(std::string* reason) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  *reason = errno != 0 ? std::strerror(errno) : "a write error";
  return false;
}

bool ParseVibrato(const std::string& word, tkz_sing::VibratoStyle* style) {
  for (int i = 0; i <= tkz_sing::kVibratoStyleCount; ++i) {
    const auto candidate = static_cast<tkz_sing::VibratoStyle>(i);
    if (word == tkz_sing::VibratoStyleWord(candidate)) {
      *style = candidate;
      return true;
    }
  }
  return false;
}

// 0 with the options, or 2 after printing what was wrong.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      std::string reason;
      std::exit(StdoutReached(&reason) ? 0 : Fail("cannot print the help: " + reason));
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tkz-sing: %s needs a value\n%s", option.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--score") {
      options->scorePath = value;
    } else if (option == "--mode") {
      if (value == "sequenced") {
        options->mode = tkz_sing::SingMode::kSequenced;
      } else if (value == "realtime") {
        options->mode = tkz_sing::SingMode::kRealtime;
      } else {
        std::fprintf(stderr, "tkz-sing: mode \"%s\" is neither sequenced nor realtime\n%s", value.c_str(), kUsage);
        return 2;
      }
    } else if (option == "--rate") {
      if (value != "44100" && value != "48000" && value != "96000") {
        std::fprintf(stderr, "tkz-sing: rate \"%s\" is not 44100, 48000 or 96000\n%s", value.c_str(), kUsage);
        return 2;
      }
      options->rate = std::stoi(value);
    } else if (option == "--pitch") {
      if (value != "natural" && value != "flat") {
        std::fprintf(stderr, "tkz-sing: pitch \"%s\" is neither natural nor flat\n%s", value.c_str(), kUsage);
        return 2;
      }
      options->flat = value == "flat";
    } else if (option == "--vibrato") {
      if (!ParseVibrato(value, &options->vibrato)) {
        std::fprintf(stderr, "tkz-sing: vibrato \"%s\" is not normal, extreme, fast, slight or off\n%s",
                     value.c_str(), kUsage);
        return 2;
      }
    } else if (option == "--voices") {
      options->voices = value;
    } else if (option == "-o") {
      options->output = value;
    } else {
      std::fprintf(stderr, "tkz-sing: unknown option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

// The score's notes, or an empty list after printing why not.
std::vector<tkz_sing::ScoreNote> LoadScore(const Options& options) {
  // The built-in score's growl and multiphone notes are marked beyond its text.
  if (options.scorePath.empty()) return tkz_sing::BuiltinScoreNotes();
  const std::string& source = options.scorePath;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(source, error);
  if (error) {
    Fail("cannot read the score " + source + ": " + error.message());
    return {};
  }
  if (size > kMaxScoreBytes) {
    Fail("the score " + source + " is larger than 16 MB");
    return {};
  }
  std::ifstream file(source, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    Fail("cannot read the score " + source);
    return {};
  }
  tkz_sing::ScoreParseResult parsed = tkz_sing::ParseScoreText(text);
  if (!parsed.ok()) {
    Fail(source + ", " + parsed.error);
    return {};
  }
  return std::move(parsed.notes);
}

class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  // The share of the frames rendered, and the score's time written over the time it took (the muted
  // pre-roll of the sequenced mode takes time but writes nothing).
  void Update(const tkz_sing::Performance& performance) {
    if (!shown_) return;
    const bool last = performance.Done();
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - lastShown_ < std::chrono::milliseconds(250)) return;
    lastShown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\rtkz-sing: %3d%%, %.1f x real time",
                 static_cast<int>(100 * performance.Frame() / performance.TotalFrames()),
                 seconds > 0 ? performance.KeptSeconds() / seconds : 0.0);
    if (last) std::fputc('\n', stderr);
  }

 private:
  bool shown_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown_ = start_;
};

// Says, on stderr, which marks of the score this run cannot sing, and why.
void TellWhatSingsPlain(const Options& options, const std::vector<tkz_sing::ScoreNote>& notes,
                        const tkz_sing::HostCatalogue& catalogue) {
  const auto any = [&notes](auto&& test) { return std::any_of(notes.begin(), notes.end(), test); };
  const bool realtime = options.mode == tkz_sing::SingMode::kRealtime;
  // The multiphone labels are known once the manager has listed the database's labels. Without them,
  // or in the real-time mode, whose planner takes no multiphone parts, a multiphone note sings plain.
  const bool multiphoneNotes = any([](const tkz_sing::ScoreNote& note) { return note.multiphone; });
  if (multiphoneNotes && !catalogue.Multiphone().Available()) {
    std::fprintf(stderr, "tkz-sing: %s; the multiphone note sings without its recorded attack and release\n",
                 catalogue.MultiphoneMissing().c_str());
  } else if (multiphoneNotes && realtime) {
    std::fprintf(stderr, "tkz-sing: the real-time mode sings the multiphone note without its recorded attack "
                         "and release\n");
  }
  if (realtime && any([](const tkz_sing::ScoreNote& note) { return note.flat; })) {
    std::fprintf(stderr, "tkz-sing: the real-time mode sings every note with the natural pitch contour (the "
                         "engine reads flat pitch in the sequenced mode only)\n");
  }
  const bool longNotes = options.vibrato != tkz_sing::VibratoStyle::kOff &&
                         any([](const tkz_sing::ScoreNote& note) { return note.lengthMs >= tkz_sing::kVibratoMinNoteMs; });
  if (longNotes && realtime) {
    std::fprintf(stderr, "tkz-sing: the real-time mode sings without vibrato (the engine takes a vibrato style "
                         "in the sequenced mode only)\n");
  } else if (longNotes && !catalogue.VibratoStyleMissing(options.vibrato).empty()) {
    std::fprintf(stderr, "tkz-sing: %s; the long notes sing without vibrato\n",
                 catalogue.VibratoStyleMissing(options.vibrato).c_str());
  }
}

int Sing(const Options& options, const std::vector<tkz_sing::ScoreNote>& notes, tkz_sing::WavWriter* wav) {
  tkz_sing::HostCatalogue catalogue(options.voices);
  std::string missing;
  if (!catalogue.FilesPresent(&missing)) {
    return Fail("no voices in " + options.voices + " (" + missing +
                " is missing); write them with tools/make_test_voices " + options.voices);
  }
  TKZ5::IManager* manager = GLN_TKZ_CreateManager();
  if (manager == nullptr) return Fail("the engine manager could not be created");
  if (GLN_TKZ_InitializeManager(manager, &catalogue) != 0) {
    GLN_TKZ_DestroyManager(manager);
    return Fail("the engine could not load the voices in " + options.voices);
  }
  // A database handed to the engine that it could not use would leave notes without what it holds
  // (recorded attacks, vibrato): a failed run, as for the voice itself.
  if (const std::string unusable = catalogue.UnusableDatabase(); !unusable.empty()) {
    GLN_TKZ_TerminateManager(manager);
    GLN_TKZ_DestroyManager(manager);
    return Fail("the database " + unusable + " could not be loaded; nothing was sung");
  }
  if (const std::string unsung = tkz_sing::CheckLyrics(manager, catalogue, notes, options.scorePath); !unsung.empty()) {
    GLN_TKZ_TerminateManager(manager);
    GLN_TKZ_DestroyManager(manager);
    return Fail(unsung);
  }
  int status = 0;
  TKZ5::IEngine* engine = manager->CreateEngine();
  if (engine == nullptr) {
    status = Fail("no engine could be created");
  } else {
    TellWhatSingsPlain(options, notes, catalogue);
    tkz_sing::Performance performance(engine, notes, {options.mode, options.rate, options.vibrato},
                                      catalogue.Multiphone(), catalogue.VibratoStyles());
    std::string failure;
    if (performance.Begin(&failure) != 0) {
      status = Fail("cannot sing: " + failure);
    } else {
      const double audioSeconds = static_cast<double>(notes.back().startMs + notes.back().lengthMs) / 1000.0;
      Progress progress(audioSeconds > 2.0);
      int16_t block[tkz_sing::kMaxFrameSamples];
      while (status == 0 && !performance.Done()) {
        const int32_t kept = performance.RenderNext(block, nullptr);
        if (kept < 0) {
          status = Fail("the engine refused to render frame " + std::to_string(performance.Frame()));
        } else if (!wav->Append(block, static_cast<size_t>(kept))) {
          status = Fail(wav->Error());
        } else {
          progress.Update(performance);
        }
      }
      if (status == 0) {
        const int32_t rest = performance.Finish(block);
        if (rest < 0) {
          status = Fail("the output converter could not deliver its last samples");
        } else if (!wav->Append(block, static_cast<size_t>(rest))) {
          status = Fail(wav->Error());
        }
      }
    }
    engine->Release();
  }
  GLN_TKZ_TerminateManager(manager);
  GLN_TKZ_DestroyManager(manager);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int status = ParseOptions(argc, argv, &options); status != 0) return status;
  std::error_code error;
  if (!std::filesystem::is_directory(options.voices, error)) {
    return Fail("the voices folder " + options.voices +
                " does not exist; write the test voices with tools/make_test_voices " + options.voices +
                " or name another folder with --voices");
  }
  std::vector<tkz_sing::ScoreNote> notes = LoadScore(options);
  if (notes.empty()) return 1;
  if (options.flat) {
    for (tkz_sing::ScoreNote& note : notes) note.flat = true;
  }
  // Opened before the engine starts, so a file that cannot be written fails the run at once.
  tkz_sing::WavWriter wav;
  if (!wav.Open(options.output, options.rate)) return Fail(wav.Error());
  if (int status = Sing(options, notes, &wav); status != 0) return status;
  if (!wav.Finish()) return Fail(wav.Error());
  const std::string path = std::filesystem::absolute(options.output, error).string();
  std::printf("%s\n", path.c_str());
  if (std::string reason; !StdoutReached(&reason)) return Fail("wrote " + path + " but cannot print its path: " + reason);
  return 0;
}
