// Engines rendering on several threads at once give the same samples as the same engines rendered
// one at a time: everything the render path writes belongs to one engine. Each thread creates, begins
// and releases engines of its own, as a host with an engine per thread does, and renders them
// interleaved frame by frame, so state kept per thread instead of per engine shows too, and so do the
// manager's engine list and the slot table, which the threads change at once. A terminate while the
// threads render waits for the calls under way only, and what the engines sang until then is what they
// sing alone. The ThreadSanitizer build of scripts/test runs this program to find the races themselves.
//
// Size: 8 engines on 4 threads; TKZ_PARALLEL_ENGINES and TKZ_PARALLEL_THREADS (environment) give
// another, and the ThreadSanitizer run of scripts/test asks for 32 engines on 8 threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lyric_check.h"
#include "sound_judges.h"
#include "sung_score.h"

namespace tkz::test {
namespace {

using tkz_sing::ScoreNote;
using tkz_sing::SingMode;
using tkz_sing::VibratoStyle;

int FromEnvironment(const char* name, int fallback, int limit) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const int n = std::atoi(value);
  return n >= 1 && n <= limit ? n : fallback;
}

int EngineCount() { return FromEnvironment("TKZ_PARALLEL_ENGINES", 8, 32); }
int ThreadCount() { return std::min(EngineCount(), FromEnvironment("TKZ_PARALLEL_THREADS", 4, 32)); }

std::vector<ScoreNote> Transposed(const char* text, int transpose) {
  std::vector<ScoreNote> notes = tkz_sing::ParseScoreText(text).notes;
  for (ScoreNote& note : notes) note.pitch += transpose;
  return notes;
}

// About 2 s: three notes with consonants, legato and a rest.
std::vector<ScoreNote> ShortScore(int transpose) {
  return Transposed("A3 100 500 k a\nC4 600 500 n i\nD4 1200 700 s o\n", transpose);
}

// About 3.5 s of every way the voice is coloured: recorded attacks and releases on two notes at two
// pitches (the KLIV engine's multiphone voices over the database cache all engines share), growl,
// breath and tension (each engine's effects over the shared voice-quality recordings), and a long last
// note on a vowel of the voice with the recorded vibrato of its style. The real-time mode sings the
// multiphone notes plain and has no vibrato (see the built-in score's checks).
std::vector<ScoreNote> ColouredScore(int transpose) {
  std::vector<ScoreNote> notes = Transposed(
      "A3 100 400 k a\nC4 500 400 n i\nD4 900 400 s o\nE4 1300 400 n a\nC4 1800 400 k a\nA3 2300 1100 s a\n",
      transpose);
  notes[0].multiphone = true;
  notes[1].growl = 127;
  notes[2].breath = 127;
  notes[3].tense = 127;
  notes[4].multiphone = true;
  return notes;
}

struct EngineJob {
  std::vector<ScoreNote> notes;
  tkz_sing::PerformanceOptions options;
  SungScore sung;
  int32_t refusal = 0;  // the status of a render call the engine refused (a terminate elsewhere)
  // An engine that quits singing at that kept frame (-1: never): stopped, or released.
  int64_t quitAt = -1;
  bool quitByRelease = false;
};

// Engine i sings the score transposed by i % 4 semitones, in the sequenced mode for even i, at
// 44,100, 48,000 and 96,000 Hz in turn.
template <class Score>
std::vector<EngineJob> Jobs(int count, Score score) {
  const int32_t rates[3] = {44100, 48000, 96000};
  std::vector<EngineJob> jobs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EngineJob& job = jobs[static_cast<size_t>(i)];
    job.notes = score(i % 4);
    job.options = {i % 2 == 0 ? SingMode::kSequenced : SingMode::kRealtime, rates[i % 3]};
    job.sung.mode = job.options.mode;
    job.sung.rate = job.options.outputRate;
    job.sung.leadFrames = tkz_sing::kScoreLeadFrames;
  }
  return jobs;
}

// Where the threads meet. Each holds its engines at their first kept frame (the sequenced mode's muted
// pre-roll behind them) until every thread is there, so that all the engines sing at the same time.
// With a terminate to come, each thread also reports once its engines have sung their first note, and
// waits before it releases them until the engine is initialised again (uninitialised, it releases
// nothing).
class Meetings {
 public:
  Meetings(int threads, bool terminating) : threads_(threads), terminating_(terminating) {}
  bool Terminating() const { return terminating_; }

  void ArriveAtTheFirstKeptFrames() {
    std::unique_lock lock(mutex_);
    ++singing_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return singing_ >= threads_; });
  }
  void FirstNotesSung() { Set([this] { ++sung_; }); }
  void AwaitFirstNotesSung() { Await([this] { return sung_ >= threads_; }); }
  void Reinitialised() { Set([this] { reinitialised_ = true; }); }
  void AwaitReinitialised() { Await([this] { return reinitialised_; }); }

 private:
  template <class Change>
  void Set(Change change) {
    const std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <class Condition>
  void Await(Condition condition) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, condition);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const int threads_;
  const bool terminating_;
  int singing_ = 0;
  int sung_ = 0;
  bool reinitialised_ = false;
};

// One thread's engines, as a host thread runs them: created (and found to be the manager's), the
// score's lyrics checked against the voice as tkz-sing does, begun, rendered a frame at a time each,
// round robin, finished and released. With a terminate to come, the thread renders until the engine
// refuses.
void RenderInterleaved(TKZ5::IManager* manager, std::vector<EngineJob*> jobs, Meetings* meetings) {
  SingingSession& session = SingingSession::Get();
  std::vector<TKZ5::IEngine*> engines;
  std::vector<tkz_sing::Performance> performances;
  engines.reserve(jobs.size());
  performances.reserve(jobs.size());
  bool failed = false;
  for (EngineJob* job : jobs) {
    TKZ5::IEngine* engine = manager->CreateEngine();
    engines.push_back(engine);
    performances.emplace_back(engine, job->notes, job->options, session.Multiphone(), session.VibratoStyles());
    if (engine == nullptr || !manager->HasEngine(engine) || manager->GetEngineCount() < 1) {
      job->sung.failure = "no engine";
    } else if (job->sung.failure = tkz_sing::CheckLyrics(manager, session.Catalogue(), job->notes, "");
               job->sung.failure.empty()) {
      performances.back().Begin(&job->sung.failure);
    }
    failed = failed || !job->sung.failure.empty();
  }
  const bool terminating = meetings->Terminating();
  // A performance's kept frames and the kept frame at which its first note has ended.
  const auto kept = [](const tkz_sing::Performance& p) { return p.Frame() - p.FirstKeptFrame(); };
  const auto firstNoteSung = [&](size_t j) {
    const ScoreNote& first = jobs[j]->notes.front();
    return performances[j].Done() ||
           kept(performances[j]) >= tkz_sing::Performance::EventFrame(first.startMs + first.lengthMs);
  };
  // Engines that quit singing: stopped (released with the others at the end) or released there.
  std::vector<bool> quit(jobs.size(), false);
  const auto quitNow = [&](size_t j) {
    quit[j] = true;
    if (jobs[j]->quitByRelease) {
      EXPECT_EQ(engines[j]->Release(), 0);
      engines[j] = nullptr;
    } else {
      EXPECT_EQ(engines[j]->Stop(), 0);
    }
  };
  int16_t block[tkz_sing::kMaxFrameSamples];
  bool together = false;
  bool sung = false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
  for (bool more = !failed; more && !failed;) {
    more = false;
    for (size_t j = 0; j < jobs.size(); ++j) {
      tkz_sing::Performance& performance = performances[j];
      // With a terminate to come, an engine whose performance has ended renders on (silence, not kept)
      // until the terminate, for 30 s at most.
      const bool renderOn = terminating && sung && performance.Done() && Clock::now() < giveUp;
      if ((performance.Done() && !renderOn) || quit[j]) continue;
      more = true;
      if (!together && kept(performance) >= 0) continue;  // held at its first kept frame
      if (jobs[j]->quitAt >= 0 && kept(performance) >= jobs[j]->quitAt) {
        quitNow(j);
        continue;
      }
      int32_t count = 0;
      if (!renderOn) {
        count = performance.RenderNext(block, nullptr);
      } else {
        TKZ5::PcmBuffer out{tkz_sing::kMaxFrameSamples, block};
        count = std::min(engines[j]->Render(TKZ5::MidiEventList{0, nullptr}, &out), 0);
      }
      if (count < 0) {
        if (!terminating) jobs[j]->sung.failure = "render failed";
        jobs[j]->refusal = count;
        failed = true;
        break;
      }
      jobs[j]->sung.samples.insert(jobs[j]->sung.samples.end(), block, block + count);
    }
    const bool allHeld = std::all_of(performances.begin(), performances.end(),
                                     [&](const tkz_sing::Performance& p) { return p.Done() || kept(p) >= 0; });
    if (!together && allHeld) {
      meetings->ArriveAtTheFirstKeptFrames();
      together = true;
    }
    if (terminating && !sung && together) {
      bool all = true;
      for (size_t j = 0; j < jobs.size(); ++j) all = all && firstNoteSung(j);
      if (all) {
        meetings->FirstNotesSung();
        sung = true;
      }
    }
  }
  // A thread that stopped early still comes to the meetings, so that no other waits for it.
  if (!together) meetings->ArriveAtTheFirstKeptFrames();
  if (terminating) {
    if (!sung) meetings->FirstNotesSung();
    meetings->AwaitReinitialised();
  } else if (!failed) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (quit[j]) continue;
      const int32_t rest = performances[j].Finish(block);
      if (rest > 0) jobs[j]->sung.samples.insert(jobs[j]->sung.samples.end(), block, block + rest);
    }
  }
  for (TKZ5::IEngine* engine : engines) {
    if (engine != nullptr) {
      EXPECT_EQ(engine->Release(), 0);
    }
  }
}

// Renders the jobs on threadCount threads, each thread taking every threadCount-th job; with a
// terminate to come, `whileRendering` runs meanwhile on the calling thread.
void RenderOnThreads(TKZ5::IManager* manager, std::vector<EngineJob>& jobs, int threadCount,
                     const std::function<void(Meetings&)>& whileRendering = {}) {
  const int count = static_cast<int>(jobs.size());
  Meetings meetings(threadCount, static_cast<bool>(whileRendering));
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    std::vector<EngineJob*> mine;
    for (int i = t; i < count; i += threadCount) mine.push_back(&jobs[static_cast<size_t>(i)]);
    threads.emplace_back(RenderInterleaved, manager, std::move(mine), &meetings);
  }
  if (whileRendering) whileRendering(meetings);
  for (std::thread& thread : threads) thread.join();
}

// Sings each job on the session's engine, one after the other.
void SingAlone(std::vector<EngineJob>& jobs) {
  for (EngineJob& job : jobs) job.sung = SingingSession::Get().Sing(job.notes, job.options);
}

// The coloured score of each engine sung alone, once for the checks that compare with it.
const std::vector<EngineJob>& ColouredAlone() {
  static std::vector<EngineJob>* alone = nullptr;
  if (alone == nullptr) {
    alone = new std::vector<EngineJob>(Jobs(EngineCount(), ColouredScore));
    SingAlone(*alone);
  }
  return *alone;
}

// Engine `index` sang without failure, both times, and gave the same samples (and some); with `all`
// false, `part` holds the first samples of `whole`.
void ExpectSameSamples(const SungScore& part, const SungScore& whole, int index, bool all = true) {
  ASSERT_EQ(part.failure, "") << "engine " << index;
  ASSERT_EQ(whole.failure, "") << "engine " << index;
  if (all) {
    ASSERT_EQ(part.samples.size(), whole.samples.size()) << "engine " << index;
  } else {
    ASSERT_LE(part.samples.size(), whole.samples.size()) << "engine " << index;
  }
  const auto differ = std::mismatch(part.samples.begin(), part.samples.end(), whole.samples.begin());
  EXPECT_TRUE(differ.first == part.samples.end())
      << "engine " << index << " differs first at sample " << (differ.first - part.samples.begin());
  // Identical silence would prove nothing.
  ASSERT_FALSE(part.samples.empty()) << "engine " << index;
}

int Loudest(const SungScore& sung) {
  int loudest = 0;
  for (int16_t s : sung.samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
  return loudest;
}

TEST(EnginesInParallel, SingExactlyAsOneAtATime) {
  TKZ5::IManager* manager = SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);
  std::vector<EngineJob> parallel = Jobs(EngineCount(), ShortScore);
  RenderOnThreads(manager, parallel, ThreadCount());
  std::vector<EngineJob> alone = Jobs(EngineCount(), ShortScore);
  SingAlone(alone);

  for (int i = 0; i < EngineCount(); ++i) {
    const SungScore& a = parallel[static_cast<size_t>(i)].sung;
    ASSERT_NO_FATAL_FAILURE(ExpectSameSamples(a, alone[static_cast<size_t>(i)].sung, i));
    EXPECT_GT(Loudest(a), kSoundingPeak) << "engine " << i << " is silent";
  }
  EXPECT_EQ(manager->GetEngineCount(), 0);
}

// The same with the coloured score (that its colours sound, the next check shows), all the sequenced
// engines starting its multiphone notes in the same frame, so that the library's worker has the work of
// all of them at once. Meanwhile every other sequenced engine quits, stopped or released, at a frame where
// its work for a multiphone note waits or runs on the worker: after its first note's set-up (the voices'
// preparation), as its second note's samples are handed over a second ahead, and at the second note's
// set-up. The engines that sing on sing exactly as alone; those that quit sang the start of it.
TEST(EnginesInParallel, SingEveryColourOfTheVoiceExactlyAsOneAtATime) {
  TKZ5::IManager* manager = SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(SingingSession::Get().Multiphone().Available());
  ASSERT_GE(SingingSession::Get().VibratoStyles().Label(tkz_sing::VibratoStyle::kNormal), 0);
  std::vector<EngineJob> parallel = Jobs(EngineCount(), ColouredScore);
  // The kept frames of the multiphone notes (at 100 and 1,800 ms): the set-up comes 34 frames before a
  // note, and its samples are handed over 172 frames before the set-up.
  const int64_t first = tkz_sing::Performance::EventFrame(100);
  const int64_t second = tkz_sing::Performance::EventFrame(1800);
  const int64_t quitFrames[4] = {first - 33, first, second - 34 - 171, second - 33};
  for (int i = 2; i < EngineCount(); i += 4) {
    EngineJob& job = parallel[static_cast<size_t>(i)];
    job.quitAt = quitFrames[(i / 4) % 4];
    job.quitByRelease = (i / 4 + i / 16) % 2 == 1;  // with 32 engines, both ways at each frame
  }
  RenderOnThreads(manager, parallel, ThreadCount());
  const std::vector<EngineJob>& alone = ColouredAlone();

  for (int i = 0; i < EngineCount(); ++i) {
    const EngineJob& job = parallel[static_cast<size_t>(i)];
    ASSERT_NO_FATAL_FAILURE(ExpectSameSamples(job.sung, alone[static_cast<size_t>(i)].sung, i, job.quitAt < 0));
  }
  EXPECT_EQ(manager->GetEngineCount(), 0);
}

// How much the held parts of a note differ between two renders of one score, over the level of
// `reference` there: 0 for the same samples; NaN where the note holds no part.
double HeldPartDifference(const SungScore& sung, const SungScore& reference, const ScoreNote& note) {
  double difference = 0.0;
  double level = 0.0;
  for (const auto& [first, end] : HeldParts(sung, note, sung.Units())) {
    const auto length = static_cast<double>(end - first);
    difference += length * std::pow(DifferenceRmsOf(sung.samples, reference.samples, first, end), 2);
    level += length * std::pow(Rms(reference.samples, first, end), 2);
  }
  return level > 0.0 ? std::sqrt(difference / level) : std::nan("");
}

// The colours sound, so the parallel checks compare coloured singing: engines 0 (sequenced) and 1
// (real-time) sing their coloured score once more without its colours, and the held parts of each
// coloured note (where neither consonants nor joins sound) differ by a tenth of their level at least.
// Within held parts a colour changes its own note only, but for the recorded attacks and releases of
// the sequenced mode: the first multiphone note's release reaches into the growl note and its
// recordings' state into the second multiphone note, whose attack reaches back over the tense note. So
// the sequenced reference keeps the first note's recordings and the tense note goes unjudged there (the
// real-time engine judges tension); each other colour is the only difference in its note. The
// real-time mode sings the multiphone notes plain and no vibrato: those notes come out the same.
TEST(EnginesInParallel, EveryColourOfTheCheckSounds) {
  constexpr double kLeastDifference = 0.1;
  // kKept: the reference keeps the colour; the others take it off.
  enum Judged { kKept, kUnjudged, kDiffers, kSame };
  struct Colour {
    const char* name;
    Judged sequenced;
    Judged realtime;
  };
  // The notes of the coloured score in order.
  constexpr Colour kColours[] = {
      {"multiphone", kKept, kSame},     {"growl", kDiffers, kDiffers},   {"breath", kDiffers, kDiffers},
      {"tension", kUnjudged, kDiffers}, {"multiphone", kDiffers, kSame}, {"vibrato", kDiffers, kSame}};
  const std::vector<EngineJob>& alone = ColouredAlone();
  for (size_t i = 0; i < std::min<size_t>(2, alone.size()); ++i) {
    const EngineJob& coloured = alone[i];
    ASSERT_EQ(coloured.notes.size(), std::size(kColours));
    ASSERT_EQ(coloured.sung.failure, "") << "engine " << i;
    const auto judged = [&coloured, &kColours](size_t n) {
      return coloured.options.mode == SingMode::kSequenced ? kColours[n].sequenced : kColours[n].realtime;
    };
    std::vector<ScoreNote> plain = coloured.notes;
    for (size_t n = 0; n < plain.size(); ++n) {
      if (judged(n) == kKept) continue;
      plain[n].growl = plain[n].breath = plain[n].tense = 0;
      plain[n].multiphone = false;
    }
    tkz_sing::PerformanceOptions options = coloured.options;
    options.vibrato = VibratoStyle::kOff;
    const SungScore reference = SingingSession::Get().Sing(plain, options);
    ASSERT_EQ(reference.failure, "") << "engine " << i;
    ASSERT_EQ(reference.samples.size(), coloured.sung.samples.size()) << "engine " << i;
    for (size_t n = 0; n < plain.size(); ++n) {
      if (judged(n) == kKept || judged(n) == kUnjudged) continue;
      const double difference = HeldPartDifference(coloured.sung, reference, coloured.notes[n]);
      ASSERT_FALSE(std::isnan(difference)) << "engine " << i << ", note " << n << " holds no part";
      if (judged(n) == kDiffers) {
        EXPECT_GT(difference, kLeastDifference) << "engine " << i << ": the " << kColours[n].name << " of note " << n;
      } else {
        EXPECT_EQ(difference, 0.0) << "engine " << i << ": the " << kColours[n].name << " of note " << n;
      }
    }
  }
}

// Once every engine has sung the first note of the coloured score, the library is terminated. The
// render calls under way finish, the next one on each thread is refused, and what each engine sang until
// then is the start of what it sings alone. After a new initialise the threads release their engines.
TEST(EnginesInParallel, ATerminateWhileEnginesRenderKeepsWhatTheySang) {
  SingingSession& session = SingingSession::Get();
  TKZ5::IManager* manager = session.Manager();
  ASSERT_NE(manager, nullptr);
  const std::vector<EngineJob>& alone = ColouredAlone();
  std::vector<EngineJob> parallel = Jobs(EngineCount(), ColouredScore);
  RenderOnThreads(manager, parallel, ThreadCount(), [&](Meetings& meetings) {
    meetings.AwaitFirstNotesSung();
    EXPECT_EQ(GLN_TKZ_TerminateManager(manager), 0);
    EXPECT_EQ(session.InitializeAgain(), 0);
    meetings.Reinitialised();
  });

  int refused = 0;
  for (int i = 0; i < EngineCount(); ++i) {
    const EngineJob& job = parallel[static_cast<size_t>(i)];
    ASSERT_NO_FATAL_FAILURE(ExpectSameSamples(job.sung, alone[static_cast<size_t>(i)].sung, i, false));
    EXPECT_GT(Loudest(job.sung), kSoundingPeak) << "engine " << i << " sang nothing before the terminate";
    EXPECT_TRUE(job.refusal == 0 || job.refusal == -1) << "engine " << i << ": " << job.refusal;
    refused += job.refusal == -1 ? 1 : 0;
  }
  EXPECT_EQ(refused, ThreadCount()) << "every thread's next call after the terminate is refused";
  EXPECT_EQ(manager->GetEngineCount(), 0);
}

}  // namespace
}  // namespace tkz::test
