#pragma once

// What the example host's checks judge: a score sung by one engine through tkz-sing's own host code
// (examples/tkz_sing), with the frame information of every kept frame, and the session that the
// checks share (one manager initialised with the test voices).
//
//   tkz::test::SingingSession& session = tkz::test::SingingSession::Get();
//   tkz::test::SungScore sung = session.Sing(notes, {tkz_sing::SingMode::kSequenced, 48000});
//   for (const tkz::test::UnitSpan& unit : sung.Units()) ...
//
// Kept frame k starts at output sample k x 256 x rate / 44,100 (the output converter's delay of a few
// samples is not taken out); the score's time 0 lies leadFrames kept frames in (tkz_sing::kScoreLeadFrames
// for a performance, so a note's consonants before it are kept).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "builtin_score.h"
#include "host_catalogue.h"
#include "performance.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace tkz::test {

// One run of frames that the engine played from one planned unit; runs of frames without phonemes
// (rests) count as one silent unit. A stationary unit holds one phoneme (no second phoneme): the held
// part of a note.
struct UnitSpan {
  int64_t firstFrame;   // kept frames, end exclusive
  int64_t endFrame;
  bool silent;
  bool stationary;
};

struct SungScore {
  tkz_sing::SingMode mode = tkz_sing::SingMode::kSequenced;
  int32_t rate = 44100;
  std::vector<int16_t> samples;
  std::vector<TKZ5::FrameInfo> frames;   // one per kept frame
  std::string failure;                   // empty when every engine call succeeded
  int64_t leadFrames = 0;                // kept frames before the score's time 0

  // The output sample at which kept frame k begins.
  int64_t SampleOfFrame(int64_t frame) const { return frame * tkz_sing::kFrameSamples * rate / tkz_sing::kEngineRate; }
  // Output samples in a stretch of `ms` milliseconds.
  int64_t SampleOfMs(double ms) const { return static_cast<int64_t>(std::llround(ms * 0.001 * rate)); }
  // The output sample at the score's time `ms`.
  int64_t ScoreSample(double ms) const {
    return SampleOfMs(ms + 1000.0 * static_cast<double>(leadFrames * tkz_sing::kFrameSamples) / tkz_sing::kEngineRate);
  }

  std::vector<UnitSpan> Units() const {
    std::vector<UnitSpan> units;
    for (size_t k = 0; k < frames.size(); ++k) {
      const TKZ5::FrameInfo& info = frames[k];
      const bool silent = info.firstPhoneme == nullptr && info.secondPhoneme == nullptr;
      const bool stationary = info.firstPhoneme != nullptr && info.secondPhoneme == nullptr;
      const bool newEvent = k == 0 || info.framesSinceNoteStart != frames[k - 1].framesSinceNoteStart + 1;
      if (units.empty() || (newEvent && !(silent && units.back().silent))) {
        units.push_back(UnitSpan{static_cast<int64_t>(k), static_cast<int64_t>(k) + 1, silent, stationary});
      } else {
        units.back().endFrame = static_cast<int64_t>(k) + 1;
      }
    }
    return units;
  }
};

// The engine manager of a test program, initialised once with the test voices; closed by the
// environment that test_singing.cpp registers.
class SingingSession {
 public:
  static SingingSession& Get() {
    static SingingSession* session = new SingingSession();
    return *session;
  }

  TKZ5::IManager* Manager() {
    Open();
    return manager_;
  }

  // Initialises the manager with the test voices unless it is already: the process has one manager,
  // so a check that sings voices of its own closes the session first, and the next use opens it again.
  void Open() {
    if (manager_ != nullptr) return;
    manager_ = GLN_TKZ_CreateManager();
    if (manager_ != nullptr && GLN_TKZ_InitializeManager(manager_, &catalogue_) != 0) manager_ = nullptr;
  }

  // Initialises the session's manager again after a check terminated it: 0, or the manager's status.
  int32_t InitializeAgain() { return manager_ != nullptr ? GLN_TKZ_InitializeManager(manager_, &catalogue_) : -1; }

  // Terminates and destroys the manager (at the end of the test program).
  void Close() {
    if (manager_ == nullptr) return;
    GLN_TKZ_TerminateManager(manager_);
    GLN_TKZ_DestroyManager(manager_);
    manager_ = nullptr;
  }

  // The multiphone and vibrato-style labels of the session's catalogue, as tkz-sing hands them to its
  // performance.
  tkz_sing::MultiphoneSamples Multiphone() const { return catalogue_.Multiphone(); }
  tkz_sing::VibratoStyleLabels VibratoStyles() const { return catalogue_.VibratoStyles(); }
  // The catalogue itself, for the lyric check a host makes before it sings.
  const tkz_sing::HostCatalogue& Catalogue() const { return catalogue_; }

  // `opening`: control changes of the check's own, sent after the host's events of the first frame.
  // `started`: engine calls of the check's own once the performance has begun (the engine running),
  // before the first frame; a status other than 0 is a failure.
  // Multiphone notes and vibrato styles take the catalogue's labels, as tkz-sing's do.
  using Started = std::function<int32_t(TKZ5::IEngine*)>;
  SungScore Sing(const std::vector<tkz_sing::ScoreNote>& notes, tkz_sing::PerformanceOptions options,
                 const std::vector<TKZ5::MidiEvent>& opening = {}, const Started& started = {}) {
    SungScore sung;
    sung.mode = options.mode;
    sung.rate = options.outputRate;
    TKZ5::IEngine* engine = Manager() != nullptr ? manager_->CreateEngine() : nullptr;
    if (engine == nullptr) {
      sung.failure = "no engine";
      return sung;
    }
    Perform(engine, notes, options, &sung, opening, catalogue_.Multiphone(), catalogue_.VibratoStyles(), started);
    engine->Release();
    return sung;
  }

  // Runs a whole performance on an engine the caller created (and releases): the host's schedule
  // (tkz_sing::Performance) frame by frame, the started calls made before the first frame, the opening
  // added to the first frame's events, the frame information of every kept frame recorded; multiphone
  // notes and vibrato styles take the labels given.
  static void Perform(TKZ5::IEngine* engine, const std::vector<tkz_sing::ScoreNote>& notes,
                      tkz_sing::PerformanceOptions options, SungScore* sung,
                      const std::vector<TKZ5::MidiEvent>& opening = {},
                      tkz_sing::MultiphoneSamples multiphone = {}, tkz_sing::VibratoStyleLabels vibratoStyles = {},
                      const Started& started = {}) {
    tkz_sing::Performance performance(engine, notes, options, multiphone, vibratoStyles);
    sung->leadFrames = tkz_sing::kScoreLeadFrames;
    if (performance.Begin(&sung->failure) != 0) return;
    if (started) {
      if (const int32_t status = started(engine); status != 0) {
        sung->failure = "the check's own engine calls returned " + std::to_string(status);
        return;
      }
    }
    int16_t block[tkz_sing::kMaxFrameSamples];
    std::vector<TKZ5::MidiEvent> first;
    for (int64_t frame = 0; frame < performance.TotalFrames(); ++frame) {
      TKZ5::MidiEventList events = performance.EventsAt(frame);
      if (frame == 0 && !opening.empty()) {
        first.assign(events.events, events.events + events.count);
        first.insert(first.end(), opening.begin(), opening.end());
        events = TKZ5::MidiEventList{static_cast<int32_t>(first.size()), first.data()};
      }
      TKZ5::PcmBuffer out{options.outputRate == tkz_sing::kEngineRate ? tkz_sing::kFrameSamples
                                                                      : tkz_sing::kMaxFrameSamples,
                          block};
      TKZ5::FrameInfo info{};
      if (engine->RenderWithInfo(events, &out, &info) != 0) {
        sung->failure = "render failed at frame " + std::to_string(frame);
        return;
      }
      // The muted pre-roll of the sequenced mode is not kept.
      if (frame < performance.FirstKeptFrame()) continue;
      sung->samples.insert(sung->samples.end(), block, block + out.count);
      sung->frames.push_back(info);
    }
    const int32_t rest = performance.Finish(block);
    if (rest < 0) {
      sung->failure = "flush failed";
      return;
    }
    sung->samples.insert(sung->samples.end(), block, block + rest);
  }

 private:
  SingingSession() : catalogue_(TKZ_TEST_VOICES_DIR) { Open(); }

  tkz_sing::HostCatalogue catalogue_;
  TKZ5::IManager* manager_ = nullptr;
};

// The built-in score as tkz-sing sings it: its growl and multiphone notes marked.
inline std::vector<tkz_sing::ScoreNote> BuiltinNotes() { return tkz_sing::BuiltinScoreNotes(); }

inline double KeyCents(int key) { return (key - 69) * 100.0; }

// A render that sings peaks above this (-50 dB full scale); a silent one is all zeros.
inline constexpr int kSoundingPeak = 100;

}  // namespace tkz::test
