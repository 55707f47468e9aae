// tkz-sing: sings a score with the engine and writes it to a 16-bit mono WAV file.
//
//   tkz-sing [--score FILE] [--mode sequenced|realtime] [--rate 44100|48000|96000] [--voices DIR]
//            [-o OUT.wav]
//
// Without --score it sings its built-in score, one note with growl and one with a recorded attack and
// release from the multiphone database (without DIR/kliv/kliv.dat, and in the real-time mode, that note
// sings plain and a line on stderr says so); DIR holds the voices that tools/make_test_voices writes (the
// build's own test_voices folder unless given). It prints the path of the WAV on stdout; renders
// of more than 2 s of audio show their progress on stderr. Exit status: 0 sung, 1 failed (the reason on
// stderr), 2 bad command line.
//
// A host program: it includes only include/tkz/tkz.h and reaches libtkz.so through its exports.

#include <algorithm>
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
    "usage: tkz-sing [--score FILE] [--mode sequenced|realtime] [--rate 44100|48000|96000] [--voices DIR] "
    "[-o OUT.wav]\n";
// A score file larger than this cannot be a score of whole lines of at most 256 characters that a
// person wrote; it is refused before it is read.
constexpr std::uintmax_t kMaxScoreBytes = 16u << 20;

struct Options {
  std::string scorePath;
  tkz_sing::SingMode mode = tkz_sing::SingMode::kSequenced;
  int rate = 44100;
  std::string voices = TKZ_SING_DEFAULT_VOICES;
  std::string output = "tkz-sing.wav";
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "tkz-sing: %s\n", message.c_str());
  return 1;
}

// 0 with the options, or 2 after printing what was wrong.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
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

int Sing(const Options& options, const std::vector<tkz_sing::ScoreNote>& notes, std::vector<int16_t>* samples) {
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
    // The multiphone labels are known once the manager has listed the database's labels. Without them,
    // or in the real-time mode, whose planner takes no multiphone parts, a multiphone note sings plain.
    const bool multiphoneNotes =
        std::any_of(notes.begin(), notes.end(), [](const tkz_sing::ScoreNote& note) { return note.multiphone; });
    if (multiphoneNotes && !catalogue.Multiphone().Available()) {
      std::fprintf(stderr, "tkz-sing: %s; the multiphone note sings without its recorded attack and release\n",
                   catalogue.MultiphoneMissing().c_str());
    } else if (multiphoneNotes && options.mode == tkz_sing::SingMode::kRealtime) {
      std::fprintf(stderr, "tkz-sing: the real-time mode sings the multiphone note without its recorded attack "
                           "and release\n");
    }
    tkz_sing::Performance performance(engine, notes, {options.mode, options.rate}, catalogue.Multiphone());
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
        } else {
          samples->insert(samples->end(), block, block + kept);
          progress.Update(performance);
        }
      }
      if (status == 0) {
        const int32_t rest = performance.Finish(block);
        if (rest < 0) {
          status = Fail("the output converter could not deliver its last samples");
        } else {
          samples->insert(samples->end(), block, block + rest);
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
  const std::vector<tkz_sing::ScoreNote> notes = LoadScore(options);
  if (notes.empty()) return 1;
  std::vector<int16_t> samples;
  if (int status = Sing(options, notes, &samples); status != 0) return status;
  std::string failure;
  if (!tkz_sing::WriteWav(options.output, samples, options.rate, &failure)) return Fail(failure);
  std::printf("%s\n", std::filesystem::absolute(options.output, error).string().c_str());
  return 0;
}
