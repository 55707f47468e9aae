// Engines rendering on several threads at once give the same samples as the same engines rendered
// one at a time: everything the render path writes belongs to one engine. Each thread renders several
// engines, interleaved frame by frame, so state kept per thread instead of per engine shows too. The
// ThreadSanitizer build of scripts/test runs this program to find the races themselves.
//
// Size: 8 engines on 4 threads, 2 s of audio each; TKZ_PARALLEL_ENGINES and TKZ_PARALLEL_THREADS
// (environment) give another, and the ThreadSanitizer run of scripts/test asks for the full size, 32
// engines on 8 threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sung_score.h"

namespace tkz::test {
namespace {

using tkz_sing::SingMode;

int FromEnvironment(const char* name, int fallback, int limit) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const int n = std::atoi(value);
  return n >= 1 && n <= limit ? n : fallback;
}

// About 2 s: three notes with consonants, legato and a rest; each engine sings it transposed.
std::vector<tkz_sing::ScoreNote> ShortScore(int transpose) {
  std::vector<tkz_sing::ScoreNote> notes =
      tkz_sing::ParseScoreText("A3 100 500 k a\nC4 600 500 n i\nD4 1200 700 s o\n").notes;
  for (tkz_sing::ScoreNote& note : notes) note.pitch += transpose;
  return notes;
}

struct EngineJob {
  std::vector<tkz_sing::ScoreNote> notes;
  tkz_sing::PerformanceOptions options;
  TKZ5::IEngine* engine = nullptr;
  SungScore sung;
  tkz_sing::MultiphoneSamples multiphone;  // the labels multiphone notes are sent with
};

std::vector<EngineJob> Jobs(int count) {
  const int32_t rates[3] = {44100, 48000, 96000};
  std::vector<EngineJob> jobs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    jobs[static_cast<size_t>(i)].notes = ShortScore(i % 4);
    jobs[static_cast<size_t>(i)].options = {i % 2 == 0 ? SingMode::kSequenced : SingMode::kRealtime, rates[i % 3]};
  }
  return jobs;
}

// Renders the jobs of one thread a frame at a time each, round robin.
void RenderInterleaved(std::vector<EngineJob*> jobs) {
  std::vector<tkz_sing::Performance> performances;
  performances.reserve(jobs.size());
  for (EngineJob* job : jobs) {
    performances.emplace_back(job->engine, job->notes, job->options, job->multiphone);
    job->sung.mode = job->options.mode;
    job->sung.rate = job->options.outputRate;
    if (performances.back().Begin(&job->sung.failure) != 0) return;
  }
  int16_t block[tkz_sing::kMaxFrameSamples];
  bool more = true;
  while (more) {
    more = false;
    for (size_t j = 0; j < jobs.size(); ++j) {
      tkz_sing::Performance& performance = performances[j];
      if (performance.Done()) continue;
      const int32_t count = performance.RenderNext(block, nullptr);
      if (count < 0) {
        jobs[j]->sung.failure = "render failed";
        return;
      }
      jobs[j]->sung.samples.insert(jobs[j]->sung.samples.end(), block, block + count);
      more = more || !performance.Done();
    }
  }
  for (size_t j = 0; j < jobs.size(); ++j) {
    const int32_t rest = performances[j].Finish(block);
    if (rest > 0) jobs[j]->sung.samples.insert(jobs[j]->sung.samples.end(), block, block + rest);
  }
}

// Gives each job an engine of its own and renders them on threadCount threads, each thread taking
// every threadCount-th job; releases the engines afterwards.
void RenderOnThreads(TKZ5::IManager* manager, std::vector<EngineJob>& jobs, int threadCount) {
  const int count = static_cast<int>(jobs.size());
  for (EngineJob& job : jobs) {
    job.engine = manager->CreateEngine();
    ASSERT_NE(job.engine, nullptr);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    std::vector<EngineJob*> mine;
    for (int i = t; i < count; i += threadCount) mine.push_back(&jobs[static_cast<size_t>(i)]);
    threads.emplace_back(RenderInterleaved, std::move(mine));
  }
  for (std::thread& thread : threads) thread.join();
  for (EngineJob& job : jobs) EXPECT_EQ(job.engine->Release(), 0);
}

// Sings each job on the session's engine, one after the other.
void SingAlone(std::vector<EngineJob>& jobs) {
  for (EngineJob& job : jobs) job.sung = SingingSession::Get().Sing(job.notes, job.options);
}

// Engine `index` sang without failure, both times, and gave the same samples (and some).
void ExpectSameSamples(const SungScore& a, const SungScore& b, int index) {
  ASSERT_EQ(a.failure, "") << "engine " << index;
  ASSERT_EQ(b.failure, "") << "engine " << index;
  ASSERT_EQ(a.samples.size(), b.samples.size()) << "engine " << index;
  const auto differ = std::mismatch(a.samples.begin(), a.samples.end(), b.samples.begin());
  EXPECT_TRUE(differ.first == a.samples.end())
      << "engine " << index << " differs first at sample " << (differ.first - a.samples.begin());
  // Identical silence would prove nothing.
  ASSERT_FALSE(a.samples.empty()) << "engine " << index;
}

TEST(EnginesInParallel, SingExactlyAsOneAtATime) {
  const int engineCount = FromEnvironment("TKZ_PARALLEL_ENGINES", 8, 32);
  const int threadCount = std::min(engineCount, FromEnvironment("TKZ_PARALLEL_THREADS", 4, 32));
  TKZ5::IManager* manager = SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);

  std::vector<EngineJob> parallel = Jobs(engineCount);
  ASSERT_NO_FATAL_FAILURE(RenderOnThreads(manager, parallel, threadCount));
  std::vector<EngineJob> alone = Jobs(engineCount);
  SingAlone(alone);

  for (int i = 0; i < engineCount; ++i) {
    const SungScore& a = parallel[static_cast<size_t>(i)].sung;
    ASSERT_NO_FATAL_FAILURE(ExpectSameSamples(a, alone[static_cast<size_t>(i)].sung, i));
    const auto loudest = std::max_element(a.samples.begin(), a.samples.end(),
                                          [](int16_t x, int16_t y) { return std::abs(x) < std::abs(y); });
    EXPECT_GT(std::abs(static_cast<int>(*loudest)), kSoundingPeak) << "engine " << i << " is silent";
  }
}

// The same with the score's first note sung with a recorded attack and release (the multiphone voices
// of the KLIV engine, whose database cache all engines share) and its second with growl (each engine's
// own effects over the singer's shared growl recording). In the real-time mode the first note sings
// plain (see the built-in score's checks).
TEST(EnginesInParallel, SingGrowlAndMultiphoneNotesExactlyAsOneAtATime) {
  const int engineCount = FromEnvironment("TKZ_PARALLEL_ENGINES", 8, 32);
  const int threadCount = std::min(engineCount, FromEnvironment("TKZ_PARALLEL_THREADS", 4, 32));
  TKZ5::IManager* manager = SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);
  const tkz_sing::MultiphoneSamples multiphone = SingingSession::Get().Multiphone();
  ASSERT_TRUE(multiphone.Available());
  const auto marked = [&](int count) {
    std::vector<EngineJob> jobs = Jobs(count);
    for (EngineJob& job : jobs) {
      job.notes[0].multiphone = true;
      job.notes[1].growl = 127;
      job.multiphone = multiphone;
    }
    return jobs;
  };

  std::vector<EngineJob> parallel = marked(engineCount);
  ASSERT_NO_FATAL_FAILURE(RenderOnThreads(manager, parallel, threadCount));
  std::vector<EngineJob> alone = marked(engineCount);
  SingAlone(alone);

  for (int i = 0; i < engineCount; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectSameSamples(parallel[static_cast<size_t>(i)].sung, alone[static_cast<size_t>(i)].sung, i));
  }
}

}  // namespace
}  // namespace tkz::test
