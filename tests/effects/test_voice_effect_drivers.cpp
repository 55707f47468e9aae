// The voice-effect processor's drivers: the track driver over generated harmonic tracks, the frame
// driver's synthesis, residual, overlap and output stages, the ensemble driver's ending, and the pitch
// control of the per-frame transformation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "effect_template_writer.h"
#include "npw/sms/generic_track.h"

namespace {

using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;
constexpr int kRate = 44100;

const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// Every hop a driver delivers, appended.
struct Recorder {
  std::vector<int16_t> samples;
  int hops = 0;
  const std::atomic<bool>* unused = nullptr;
  static void Deliver(void* user, const CVoiceEffectProcessor& processor) {
    auto* self = static_cast<Recorder*>(user);
    ++self->hops;
    self->samples.insert(self->samples.end(), processor.outputSamples.begin(),
                         processor.outputSamples.begin() + processor.hopSize);
  }
  void Attach(CVoiceEffectProcessor& processor) { processor.hopSink = {&Recorder::Deliver, this}; }
};

// The fundamental (Hz) of x[begin, end) from the strongest normalised autocorrelation between 70 and
// 1000 Hz, refined by a parabola.
double Fundamental(const std::vector<int16_t>& x, size_t begin, size_t end) {
  const int minLag = kRate / 1000;
  const int maxLag = kRate / 70;
  std::vector<double> r(static_cast<size_t>(maxLag) + 2, 0.0);
  for (int lag = minLag - 1; lag <= maxLag + 1; ++lag) {
    double sum = 0.0, e0 = 0.0, e1 = 0.0;
    for (size_t i = begin; i + lag < end; ++i) {
      sum += static_cast<double>(x[i]) * x[i + lag];
      e0 += static_cast<double>(x[i]) * x[i];
      e1 += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    r[static_cast<size_t>(std::min(lag, maxLag + 1))] = e0 > 0 && e1 > 0 ? sum / std::sqrt(e0 * e1) : 0.0;
  }
  // The shortest lag at a local maximum within 1.5 % of the best one (a periodic signal is as similar
  // to itself two periods on as one).
  double top = 0.0;
  for (int lag = minLag; lag <= maxLag; ++lag) top = std::max(top, r[static_cast<size_t>(lag)]);
  int best = minLag;
  for (int lag = minLag; lag <= maxLag; ++lag) {
    const double v = r[static_cast<size_t>(lag)];
    if (v >= 0.985 * top && v >= r[static_cast<size_t>(lag - 1)] && v >= r[static_cast<size_t>(lag + 1)]) {
      best = lag;
      break;
    }
  }
  const double a = r[static_cast<size_t>(best - 1)], b = r[static_cast<size_t>(best)], c = r[static_cast<size_t>(best + 1)];
  const double denominator = a - 2 * b + c;
  const double shift = denominator != 0.0 ? 0.5 * (a - c) / denominator : 0.0;
  return kRate / (best + shift);
}

// Amplitude of the component of x[begin, end) at frequency, by projection.
double AmplitudeAt(const std::vector<int16_t>& x, double frequency, size_t begin, size_t end) {
  double re = 0.0, im = 0.0;
  for (size_t i = begin; i < end; ++i) {
    const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / kRate;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(end - begin);
}

// The fundamental (Hz) between lo and hi whose first six harmonics hold the most amplitude in x[begin,
// end): for a voice whose fundamental is weak beside its formant harmonics.
double HarmonicSumPitch(const std::vector<int16_t>& x, size_t begin, size_t end, double lo, double hi) {
  double best = lo;
  double bestScore = -1.0;
  for (double f = lo; f <= hi; f += 1.0) {
    double score = 0.0;
    for (int k = 1; k <= 6; ++k) score += AmplitudeAt(x, k * f, begin, end);
    if (score > bestScore) {
      bestScore = score;
      best = f;
    }
  }
  return best;
}

double Rms(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

double Cents(double a, double b) { return 1200.0 * std::log2(a / b); }

// A steady harmonic track with the phases of a pitch-synchronous analysis: every frame holds the phases
// of its harmonics at the glottal pulse (the period start), here all 0, which the phase alignment then
// advances to the output time.
std::unique_ptr<NPW::CSMSGenericTrack> Track(double hz, double seconds) {
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::AnalysedTrack([hz](double) { return hz; }, seconds, 40));
  for (NPW::CSMSRegion* region : track->regions) {
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      CSMSFrame* frame = region->FrameAt(i);
      for (int32_t k = 0; k < frame->peakCount; ++k) frame->peakPhases[k] = 0.0f;
    }
  }
  return track;
}

// The hops ProcessTrack makes over a selection of this length at the plain step.
int Hops(double length, double period) {
  int hops = 0;
  double acc = 0.0;
  do {
    ++hops;
    acc += period;
  } while (acc < length);
  return hops;
}

// A frame of one sinusoid (pitch and peak in Hz) at time t.
std::unique_ptr<CSMSFrame> Sine(double t, float hz, float db) {
  auto frame = std::make_unique<CSMSFrame>();
  frame->time = t;
  frame->AllocatePeaks(2, Bits::PeakMagnitudes | Bits::PeakFrequencies);
  frame->peakFrequencies[0] = 0.0f;
  frame->peakMagnitudes[0] = CSMSFrame::kNoMagnitude;
  frame->peakFrequencies[1] = hz;
  frame->peakMagnitudes[1] = db;
  frame->pitch = hz;
  frame->mask |= Bits::Pitch;
  return frame;
}

// ---- track driver -----------------------------------------------------------------------------------

TEST(VoiceEffectTrackDriver, DefaultsGiveSixteenBitAudioAtTheSourcePitch) {
  for (const double hz : {220.0, 147.0}) {
    VoiceEffectParameters params;
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    auto track = Track(hz, 2.0);
    Recorder recorder;
    recorder.Attach(processor);
    EXPECT_EQ(processor.ProcessTrack(track.get(), nullptr, nullptr), 0);
    // One hop per frame period over the 2 s (the track's duration cuts the default selection).
    const int expected = Hops(track->duration, processor.framePeriod);
    EXPECT_EQ(recorder.hops, expected);
    EXPECT_EQ(processor.frameCounter, expected);
    EXPECT_EQ(processor.outputPosition, expected * processor.hopSize);
    const size_t n = recorder.samples.size();
    const double level = Rms(recorder.samples, n / 4, 3 * n / 4);
    EXPECT_GT(level, 300.0) << hz;
    EXPECT_NEAR(Cents(Fundamental(recorder.samples, n / 4, n / 4 + 8192), hz), 0.0, 10.0) << hz;
    EXPECT_NEAR(Cents(Fundamental(recorder.samples, n / 2, n / 2 + 8192), hz), 0.0, 10.0) << hz;
  }
}

TEST(VoiceEffectTrackDriver, SelectionAndBeginEvent) {
  struct Case {
    float begin, end;
    double length;  // seconds of the selection
  };
  // A start beyond the track starts at 0; an end beyond it is cut to it.
  for (const Case c : {Case{0.5f, 1.0f, 0.5}, Case{5.0f, 1000.0f, 2.0}, Case{0.0f, 7.0f, 2.0}}) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kBeginSelectionTime, c.begin, 0.0);
    params.SetValue(VoiceEffectParameters::kEndSelectionTime, c.end, 0.0);
    params.SetValue(VoiceEffectParameters::kBeginEventTime, 0.25f, 0.0);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    auto track = Track(200.0, 2.0);
    const double start = c.begin > 2.0f ? 0.0 : std::trunc(c.begin / processor.framePeriod) * processor.framePeriod;
    const double length = std::min(2.0 * 1.0, static_cast<double>(c.end)) - start;
    const int hops = static_cast<int>(std::ceil(std::min(length, track->duration - start) / processor.framePeriod - 1e-9));
    processor.ProcessTrack(track.get(), nullptr, nullptr);
    EXPECT_NEAR(processor.frameCounter, hops, 1) << c.begin << " " << c.end;
    EXPECT_EQ(processor.outputPosition, static_cast<int32_t>(kRate * 0.25 + 0.5) + processor.frameCounter * processor.hopSize);
    EXPECT_DOUBLE_EQ(params.duration, track->duration);
  }
}

TEST(VoiceEffectTrackDriver, TimeStretchInConstantModeHalvesTheStep) {
  auto hopsWith = [](bool constant, float stretch) {
    VoiceEffectParameters params;
    if (constant) params.timeMode = 1;
    if (stretch != 1.0f) params.SetValue(VoiceEffectParameters::kTimeStretch, stretch, 0.0);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    auto track = Track(200.0, 1.0);
    processor.ProcessTrack(track.get(), nullptr, nullptr);
    return processor.frameCounter;
  };
  const int plain = hopsWith(false, 1.0f);
  EXPECT_EQ(hopsWith(true, 1.0f), plain);
  EXPECT_NEAR(hopsWith(true, 2.0f), 2 * plain, 1);
  EXPECT_NEAR(hopsWith(true, 0.5f), plain / 2, 1);
}

TEST(VoiceEffectTrackDriver, StretchedFramesKeepTheirPitchWithinTheJitter) {
  // The jitter ratios scale the pitch whatever unit it is stored in: a stretched track stays within the
  // tables' range (about -18 to +14 cents) of its source pitch.
  VoiceEffectParameters params;
  params.timeMode = 1;
  params.SetValue(VoiceEffectParameters::kTimeStretch, 1.5f, 0.0);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  auto track = Track(220.0, 2.0);
  Recorder recorder;
  recorder.Attach(processor);
  processor.ProcessTrack(track.get(), nullptr, nullptr);
  const size_t n = recorder.samples.size();
  EXPECT_NEAR(Cents(Fundamental(recorder.samples, n / 3, n / 3 + 8192), 220.0), 0.0, 25.0);
}

TEST(VoiceEffectTrackDriver, JitterTableSelectionWrapsLikeItsEntries) {
  // A selection outside the three tables reads the table it wraps to, for its entries and its length.
  auto render = [](int8_t table) {
    VoiceEffectParameters params;
    params.timeMode = 1;
    params.SetValue(VoiceEffectParameters::kTimeStretch, 1.5f, 0.0);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    processor.jitterTable = table;
    auto track = Track(220.0, 0.3);
    Recorder recorder;
    recorder.Attach(processor);
    processor.ProcessTrack(track.get(), nullptr, nullptr);
    return recorder.samples;
  };
  const std::vector<int16_t> second = render(1);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, render(0));
  EXPECT_EQ(render(4), second);
  EXPECT_EQ(render(-1), render(2));
}

TEST(VoiceEffectTrackDriver, QuantisedFrameTimesSnapToTheTrackHop) {
  for (const float snap : {1.0f, 0.0f}) {
    VoiceEffectParameters params;
    params.SetValue(85, snap, kWhole);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    auto track = Track(200.0, 0.5);
    track->hop = 0.01;
    struct Times {
      std::vector<double> times;
    } seen;
    processor.hopSink = {[](void* user, const CVoiceEffectProcessor& p) {
                           static_cast<Times*>(user)->times.push_back(p.previousFrames[0].time);
                         },
                         &seen};
    processor.ProcessTrack(track.get(), nullptr, nullptr);
    ASSERT_GT(seen.times.size(), 10u);
    for (size_t k = 0; k < seen.times.size(); ++k) {
      const double expected = snap != 0.0f ? std::round(k * processor.framePeriod / 0.01) * 0.01 : k * processor.framePeriod;
      EXPECT_NEAR(seen.times[k], expected, 1e-6) << snap << " " << k;
    }
  }
}

TEST(VoiceEffectTrackDriver, MorphTableShapesTheFilterAndTimbreMapOverTime) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kEndSelectionTime, 0.5f, 0.0);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  auto track = Track(200.0, 1.0);
  const float frequencies[2] = {1000.0f, 5000.0f};
  const float shapeTimes[2] = {0.0f, 1.0f};
  const float shapeValues[4] = {0.0f, -10.0f, -20.0f, -30.0f};  // shape 0, then shape 1
  const int32_t mapPoints[2] = {1, 1};
  const float mapTimes[2] = {0.0f, 1.0f};
  const float x0[1] = {0.5f}, y0[1] = {0.2f}, x1[1] = {0.5f}, y1[1] = {0.6f};
  const float* mapX[2] = {x0, x1};
  const float* mapY[2] = {y0, y1};
  MorphTable table;
  table.shapeCount = 2;
  table.shapePoints = 2;
  table.shapeFrequencies = frequencies;
  table.shapeTimes = shapeTimes;
  table.shapeValues = shapeValues;
  table.mapCount = 2;
  table.mapPointCounts = mapPoints;
  table.mapTimes = mapTimes;
  table.mapX = mapX;
  table.mapY = mapY;
  processor.ProcessTrack(track.get(), nullptr, &table);
  // The curves hold the shapes of the last step's time h, the weight of shape 1 being h.
  const double h = (processor.frameCounter - 1) * processor.framePeriod;
  NPW::CEnvelope* shape = nullptr;
  NPW::CEnvelope* map = nullptr;
  params.GetParam(VoiceEffectParameters::kDbSineShapeFilter, &shape);
  params.GetParam(VoiceEffectParameters::kJXWLeadVoiceTimbreMapping, &map);
  EXPECT_NEAR(shape->GetValue(1000.0 / 22050.0), -20.0 * h, 1e-3);
  EXPECT_NEAR(shape->GetValue(5000.0 / 22050.0), -10.0 - 20.0 * h, 1e-3);
  EXPECT_NEAR(map->GetValue(0.5), 0.2 + 0.4 * h, 1e-3);
}

// ---- frame driver -----------------------------------------------------------------------------------

TEST(VoiceEffectFrameDriver, SamplesAreLimitedTo32765) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kType, 1.0f, kWhole);
  params.SetValue(75, 0.0f, kWhole);  // no phase alignment
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  int high = 0, low = 0;
  for (int i = 0; i < 40; ++i) {
    auto frame = Sine(i * processor.framePeriod, 1000.0f, 30.0f);  // about 31 times full scale
    processor.ProcessFrame(frame.get(), nullptr, 22050.0f, 0, nullptr);
    for (int j = 0; j < processor.hopSize; ++j) {
      const int s = processor.outputSamples[static_cast<size_t>(j)];
      ASSERT_LE(s, 32765);
      ASSERT_GE(s, -32765);
      high += s == 32765;
      low += s == -32765;
    }
  }
  EXPECT_GT(high, 0);
  EXPECT_GT(low, 0);
}

TEST(VoiceEffectFrameDriver, EachFrameIsOneHopAndOwnedFramesAreDeleted) {
  VoiceEffectParameters params;
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  for (int i = 0; i < 3; ++i) {
    // Owned frames are deleted by the driver (the sanitizer build reports a leak otherwise).
    CSMSFrame* frame = Sine(i * processor.framePeriod, 440.0f, -20.0f).release();
    CSMSFrame* hybrid = Sine(i * processor.framePeriod, 440.0f, -20.0f).release();
    EXPECT_EQ(processor.ProcessFrame(frame, hybrid, 22050.0f, 1, nullptr), 0);
    EXPECT_EQ(processor.frameCounter, i + 1);
    EXPECT_EQ(processor.outputPosition, (i + 1) * processor.hopSize);
  }
  // A pitch in cents is turned to Hz before the transformation.
  auto frame = Sine(0.0, 440.0f, -20.0f);
  frame->pitch = 1200.0f;  // 880 Hz
  frame->mask |= Bits::PitchInCents;
  processor.ProcessFrame(frame.get(), nullptr, 22050.0f, 0, nullptr);
  EXPECT_FALSE(frame->Has(Bits::PitchInCents));
  EXPECT_NEAR(frame->pitch, 880.0f, 0.01f);
}

TEST(VoiceEffectFrameDriver, WithoutOverlapTheHopsMiddleIsAStraightLine) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kOverlap, 0.0f, 0.0);
  params.SetValue(75, 0.0f, kWhole);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  const int h2 = processor.hopSize / 2;
  for (int i = 0; i < 6; ++i) {
    auto frame = Sine(i * processor.framePeriod, 700.0f + 50.0f * i, -10.0f);
    processor.ProcessFrame(frame.get(), nullptr, 22050.0f, 0, nullptr);
    const std::vector<float>& o = processor.overlapBuffer;
    const float a = o[static_cast<size_t>(h2 - 2)];
    const float d = o[static_cast<size_t>(h2 + 2)] - a;
    EXPECT_FLOAT_EQ(o[static_cast<size_t>(h2 - 1)], a + d / 4.0f);
    EXPECT_FLOAT_EQ(o[static_cast<size_t>(h2)], a + 2.0f * d / 4.0f);
    EXPECT_FLOAT_EQ(o[static_cast<size_t>(h2 + 1)], a + 3.0f * d / 4.0f);
  }
}

TEST(VoiceEffectFrameDriver, ResidualCombNeedsSixtyHertz) {
  // Residual only (type 4), comb on with half the residual through the delay line: below 60 Hz the
  // residual is added whole and undelayed; from 60 Hz on the direct part is halved (the line, empty at
  // first, adds nothing to the first samples).
  auto firstSamples = [](float hz) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kType, 4.0f, kWhole);
    params.SetValue(69, 1.0f, kWhole);
    params.SetValue(75, 0.0f, kWhole);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    CSMSFrame frame;
    NPW::FrameLayout layout;
    layout.mask = Bits::Residual;
    layout.residualSamples = 2 * processor.hopSize;
    frame.Allocate(layout, 1);
    for (int j = 0; j < frame.residualCount; ++j) frame.residual[j] = 1000;
    frame.pitch = hz;
    frame.mask |= Bits::Pitch;
    processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
    return std::vector<float>(processor.synthBuffer.begin(), processor.synthBuffer.begin() + 100);
  };
  const std::vector<float> low = firstSamples(50.0f);
  const std::vector<float> high = firstSamples(100.0f);
  for (int j = 1; j < 100; ++j) {
    EXPECT_FLOAT_EQ(low[static_cast<size_t>(j)], 1000.0f * j / 256.0f) << j;
    EXPECT_FLOAT_EQ(high[static_cast<size_t>(j)], 0.5f * 1000.0f * j / 256.0f) << j;
  }
}

TEST(VoiceEffectFrameDriver, HarmonizerAddsAVoiceAtItsTranspositionAndLevel) {
  // The first harmonizer at 1.5 times the pitch: its partials (multiples of 330 Hz) that are not
  // partials of the 220 Hz voice appear, 6 dB lower at amplitude 0.5.
  auto render = [](float on, float amp) {
    VoiceEffectParameters params;
    params.SetValue(87, on, kWhole);
    params.SetValue(88, amp, kWhole);
    params.SetValue(89, 1.5f, kWhole);
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    auto track = Track(220.0, 1.0);
    Recorder recorder;
    recorder.Attach(processor);
    processor.ProcessTrack(track.get(), nullptr, nullptr);
    const size_t n = recorder.samples.size();
    return AmplitudeAt(recorder.samples, 990.0, n / 4, 3 * n / 4);
  };
  const double off = render(0.0f, 1.0f);
  const double full = render(1.0f, 1.0f);
  const double half = render(1.0f, 0.5f);
  EXPECT_GT(full, 20.0 * off);
  EXPECT_NEAR(20.0 * std::log10(half / full), -6.02, 1.0);
}

TEST(VoiceEffectFrameDriver, UnvoicedFrameClosesEveryPeriod) {
  VoiceEffectParameters params;
  params.SetValue(76, 0.0f, kWhole);  // phases made by the alignment
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  auto voiced = Track(200.0, 0.2);
  for (VoicePhaseState& state : processor.voicePhaseStates) state.periodStart = state.periodEnd = 1.0;
  CSMSFrame frame;
  voiced->GetFrame(0.05, frame, NPW::FullComponentMask, processor.hopSize, kRate, 1.0f, 1);
  frame.pitch = -FLT_MAX;  // no pitch, phases kept
  processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
  for (const VoicePhaseState& state : processor.voicePhaseStates) {
    EXPECT_EQ(state.periodStart, -1.0);
    EXPECT_EQ(state.periodEnd, -1.0);
  }
}

// ---- phase alignment --------------------------------------------------------------------------------

TEST(VoiceEffectPhaseAlignment, PeaksThePreviousFrameLacksTakeTheAlignmentPhase) {
  VoiceEffectParameters params;
  // Continuation everywhere: neither side is aligned.
  params.SetValue(80, 0.0f, kWhole);
  params.SetValue(82, 0.0f, kWhole);
  params.SetValue(77, 0.0f, 0.0);  // no deviation
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  VoicePhaseState state;
  CSMSFrame previous;
  previous.AllocatePeaks(3, Bits::Peaks);
  for (int i = 0; i < 3; ++i) {
    previous.peakFrequencies[i] = 100.0f * (i + 1);
    previous.peakPhases[i] = 0.25f;
  }
  auto voice = [&] {
    auto v = std::make_unique<CSMSFrame>();
    v->AllocatePeaks(6, Bits::PeakMagnitudes | Bits::PeakFrequencies);
    for (int i = 0; i < 6; ++i) v->peakFrequencies[i] = 100.0f * (i + 1);
    v->pitch = 100.0f;
    v->mask |= Bits::Pitch;
    return v;
  };
  auto first = voice();
  processor.AlignVoicePhases(first.get(), &previous, &state, 0, 22050.0f);  // opens the period
  EXPECT_DOUBLE_EQ(state.periodStart, 0.0);
  EXPECT_DOUBLE_EQ(state.periodEnd, 0.01);
  processor.outputPosition = 441 + 100;  // a little past one period
  auto second = voice();
  processor.AlignVoicePhases(second.get(), &previous, &state, 0, 22050.0f);
  ASSERT_TRUE(second->Has(Bits::PeakPhases));
  const double g = 541.0 / kRate;
  const double tau = g - 0.01;
  for (int i = 0; i < 6; ++i) {
    const double w = 100.0 * (i + 1);
    const double expected = i < 3 ? 0.25 + 2.0 * M_PI * processor.framePeriod * (w + w) / 2.0
                                   // left of 2000 Hz: the left phase (pi) advanced to the period
                                   : M_PI + 2.0 * M_PI * w * tau;
    EXPECT_NEAR(second->peakPhases[i], expected, 1e-3) << i;
  }
  EXPECT_NEAR(state.periodStart, 0.01, 1e-12);  // one period start passed
}

// ---- ensemble driver --------------------------------------------------------------------------------

TEST(VoiceEffectEnsemble, RunsToItsBudgetOrItsStopFlag) {
  VoiceEffectParameters params;
  VoiceEffectParameters second;
  second.timeMode = 1;
  second.SetValue(VoiceEffectParameters::kTimeStretch, 2.0f, 0.0);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  auto a = Track(220.0, 0.3);
  auto b = Track(330.0, 0.2);
  NPW::CSMSGenericTrack* tracks[2] = {a.get(), b.get()};
  const RenderEnsembleVoice voices[2] = {{nullptr, tracks, &params, 0}, {nullptr, tracks, &second, 1}};

  // The budget: 200 hops, far past both tracks' ends (each voice loops its track).
  Recorder recorder;
  recorder.Attach(processor);
  EXPECT_EQ(processor.RunEnsemble(2, voices, {200, nullptr}), 200);
  EXPECT_EQ(recorder.hops, 200);
  EXPECT_EQ(processor.outputPosition, 200 * processor.hopSize);
  const size_t n = recorder.samples.size();
  EXPECT_GT(Rms(recorder.samples, n - 4096, n), 100.0);  // still sounding after the loops
  for (int16_t s : recorder.samples) ASSERT_LE(std::abs(s), 32765);

  // The stop flag, set from the hop sink after the fifth hop.
  struct Stopper {
    std::atomic<bool> stop{false};
    int hops = 0;
  } stopper;
  processor.hopSink = {[](void* user, const CVoiceEffectProcessor&) {
                         auto* s = static_cast<Stopper*>(user);
                         if (++s->hops == 5) s->stop = true;
                       },
                       &stopper};
  EXPECT_EQ(processor.RunEnsemble(2, voices, {1000, &stopper.stop}), 5);
  EXPECT_EQ(processor.outputPosition, 5 * processor.hopSize);
  // A flag already set renders nothing; so does a budget of 0.
  EXPECT_EQ(processor.RunEnsemble(2, voices, {1000, &stopper.stop}), 0);
  EXPECT_EQ(processor.RunEnsemble(2, voices, {0, nullptr}), 0);
  // Without voices the hops are empty.
  processor.hopSink = {&Recorder::Deliver, &recorder};
  recorder.samples.clear();
  EXPECT_EQ(processor.RunEnsemble(0, nullptr, {8, nullptr}), 8);
  // The tail of the last block overlaps the first empty hop; the rest is silent.
  EXPECT_EQ(Rms(recorder.samples, static_cast<size_t>(2 * processor.hopSize), recorder.samples.size()), 0.0);
}

TEST(VoiceEffectEnsemble, VoicesLoopTheirTracksAtTheirOwnSpeed) {
  // A rising track (200 to 400 Hz over 0.3 s) played plainly, and at half speed (constant mode, time
  // stretch 2): at 0.2 s the plain voice sings the pitch of 0.2 s, the slow one that of 0.1 s; at
  // 0.35 s the plain voice has started its track again.
  auto ramp = [](double t) { return 200.0 + 200.0 * std::min(t, 0.3) / 0.3; };
  std::unique_ptr<NPW::CSMSGenericTrack> track(effect_template_writer::AnalysedTrack(ramp, 0.3, 40));
  NPW::CSMSGenericTrack* tracks[1] = {track.get()};
  auto pitchAt = [&](bool slow, double t) {
    VoiceEffectParameters params;
    params.SetValue(75, 0.0f, kWhole);  // the analysed phases as they are
    if (slow) {
      params.timeMode = 1;
      params.SetValue(VoiceEffectParameters::kTimeStretch, 2.0f, 0.0);
    }
    CVoiceEffectProcessor processor(&params, kNoTemplates);
    Recorder recorder;
    recorder.Attach(processor);
    const RenderEnsembleVoice voice{nullptr, tracks, &params, 0};
    processor.RunEnsemble(1, &voice, {static_cast<int64_t>(0.45 / processor.framePeriod), nullptr});
    const size_t centre = static_cast<size_t>(t * kRate);
    return HarmonicSumPitch(recorder.samples, centre - 1024, centre + 1024, 150.0, 450.0);
  };
  // The output lags the track by one hop (the block is centred on the hop's end).
  EXPECT_NEAR(Cents(pitchAt(false, 0.2), ramp(0.2)), 0.0, 50.0);
  EXPECT_NEAR(Cents(pitchAt(true, 0.2), ramp(0.1)), 0.0, 50.0);
  EXPECT_NEAR(Cents(pitchAt(false, 0.37), ramp(0.07)), 0.0, 50.0);
}

TEST(VoiceEffectEnsemble, PeriodsFollowVoicingAndTheShifterPitch) {
  VoiceEffectParameters params;
  params.SetValue(77, 0.0f, 0.0);
  CVoiceEffectProcessor processor(&params, kNoTemplates);
  auto frame = [](float hz) {
    auto f = std::make_unique<CSMSFrame>();
    f->AllocatePeaks(4, Bits::PeakMagnitudes | Bits::PeakFrequencies);
    for (int k = 0; k < 4; ++k) {
      f->peakFrequencies[k] = hz * (k + 1);
      f->peakMagnitudes[k] = -30.0f;
    }
    f->pitch = hz;
    f->mask |= Bits::Pitch;
    return f;
  };
  EnsembleVoiceState state;
  state.synthFrame = std::make_unique<CSMSFrame>();
  state.params = &params;
  state.nyquist = 22050.0f;
  // An unvoiced frame closes the open period.
  state.periodStart = 0.5;
  state.periodEnd = 0.6;
  state.frame = frame(0.0f);
  processor.RenderEnsembleFrame(1, &state);
  EXPECT_EQ(state.periodStart, -1.0);
  EXPECT_EQ(state.periodEnd, -1.0);
  // A new period lasts the voice's period; with a pitched shifter frame, the mean pitch's.
  for (const float shifted : {0.0f, 300.0f}) {
    processor.shifterFrames[0].pitch = shifted;
    processor.shifterFrames[0].mask |= Bits::Pitch;
    state.periodStart = state.periodEnd = -1.0;
    state.frame = frame(100.0f);
    processor.RenderEnsembleFrame(1, &state);
    const double period = shifted > 0.0f ? 1.0 / 200.0 : 1.0 / 100.0;
    EXPECT_NEAR(state.periodEnd - state.periodStart, period, 1e-12) << shifted;
    ASSERT_TRUE(state.frame->Has(Bits::PeakPhases));
    // Harmonic k at (k + 1) x the pitch used, aligned with the left phase below 2000 Hz.
    EXPECT_FLOAT_EQ(state.frame->peakFrequencies[1], 2.0f / static_cast<float>(period));
    EXPECT_NEAR(state.frame->peakPhases[1], M_PI, 1e-6);
  }
}

// ---- pitch control ----------------------------------------------------------------------------------

class PitchControlTest : public ::testing::Test {
 protected:
  PitchControlTest() {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
  }
  // One frame through the pitch control at hz; the frame counter advances as the driver's does.
  const CVoiceEffectProcessor::PitchControl& Step(float hz, float transposition = 1.0f, float level = -20.0f) {
    CSMSFrame frame;
    frame.AllocatePeaks(4, Bits::Peaks);
    frame.pitch = hz;
    frame.mask |= Bits::Pitch;
    if (!std::isnan(level)) {  // NaN: a frame without its feature block
      frame.mask |= Bits::FeatureBlock;
      frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
      frame.featureBlock->Word(6) = level;
    }
    processor->TransformFrame(transposition, &frame, kRate, processor->framePeriod, 0.0, nullptr);
    ++processor->frameCounter;
    return processor->pitchControl;
  }
  static float NoteHz(int n) { return static_cast<float>(55.0 * std::pow(2.0, (n - 0.5) / 12.0)); }

  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
};

TEST_F(PitchControlTest, ThirtyHertzIsThePitchFloor) {
  Step(25.0f);
  EXPECT_EQ(processor->voicedCount, 0);
  EXPECT_EQ(processor->PitchHistory()[24], 0.0f);
  Step(30.0f, 2.0f);
  EXPECT_EQ(processor->voicedCount, 1);
  EXPECT_EQ(processor->PitchHistory()[24], 60.0f);
  EXPECT_EQ(processor->LevelHistory()[24], -20.0f);
}

TEST_F(PitchControlTest, LeadTranspositionGivesThePitchFactorAndLevel) {
  const auto& c = Step(220.0f, 1.5f);
  EXPECT_FLOAT_EQ(c.pitchFactor, 1.5f);
  EXPECT_NEAR(Cents(c.pitchFactor, 1.0), 701.955, 0.01);
  EXPECT_NEAR(c.gainDb, 6.0 * std::log2(1.5), 1e-5);
}

TEST_F(PitchControlTest, QuantiserRoundsToSemitonesAboveFiftyFive) {
  params.SetValue(164, 1.0f, kWhole);
  const auto& c = Step(55.0f);
  EXPECT_NEAR(c.pitchFactor * 55.0f, 55.0 * std::pow(2.0, 1.0 / 12.0), 1e-3);  // 58.27 Hz, not 55
  processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
  EXPECT_NEAR(Step(53.0f).pitchFactor * 53.0f, 55.0, 1e-3);
}

TEST_F(PitchControlTest, QuantiserGlidesOverFourFrames) {
  params.SetValue(164, 1.0f, kWhole);
  for (int i = 0; i < 8; ++i) Step(NoteHz(20));
  const double from = 55.0 * std::pow(2.0, 20.0 / 12.0);
  const double to = 55.0 * std::pow(2.0, 21.0 / 12.0);
  for (const double share : {0.25, 0.5, 0.75, 1.0}) {
    const auto& c = Step(NoteHz(21));
    EXPECT_NEAR(c.pitchFactor * NoteHz(21), from + (to - from) * share, 1e-2) << share;
  }
  EXPECT_EQ(processor->heldNote, 21);
}

TEST_F(PitchControlTest, ChordVoiceTakesTheNearestChordTone) {
  // Chord 0 (0, 4, 7), key 0, held note 9, voice transposition 1: the voice sings tone 7 within six
  // semitones of the input, detuned by the jitter table's first entry (frame 0).
  params.SetValue(169, 1.0f, kWhole);
  params.SetValue(194, 1.0f, kWhole);
  const auto& c = Step(NoteHz(9));
  EXPECT_EQ(processor->heldNote, 9);
  EXPECT_NEAR(c.ratio[0], std::pow(2.0, (7.0 - 8.5) / 12.0) * PitchJitterTables::At(0, 0), 1e-5);
  EXPECT_FLOAT_EQ(c.ratio[1], 1.0f);
  // Chord types past the table read its last row instead of memory past it.
  params.SetValue(168, 20.0f, kWhole);
  EXPECT_GT(Step(NoteHz(9)).ratio[0], 0.0f);
  // Unvoiced frames leave every ratio at 1.
  for (float r : Step(0.0f).ratio) EXPECT_EQ(r, 1.0f);
}

TEST_F(PitchControlTest, ChordVoicesAnOctaveAwaySingTheSameChordTone) {
  // Held note 9 in chord 0, key 0: a voice an octave down (0.5) or up (2.0) sings tone 7 an octave
  // below or above the unison voice's, each detuned at its own place in the jitter table.
  params.SetValue(169, 1.0f, kWhole);
  params.SetValue(194, 1.0f, kWhole);
  params.SetValue(195, 0.5f, kWhole);
  params.SetValue(204, 1.0f, kWhole);
  params.SetValue(205, 2.0f, kWhole);
  const auto& c = Step(NoteHz(9));
  ASSERT_EQ(processor->heldNote, 9);
  EXPECT_NEAR(c.ratio[0], std::pow(2.0, (7.0 - 12.0 - 8.5) / 12.0) * PitchJitterTables::At(0, 0), 1e-5);
  EXPECT_NEAR(c.ratio[1], std::pow(2.0, (7.0 + 12.0 - 8.5) / 12.0) * PitchJitterTables::At(0, 321), 1e-5);
}

TEST_F(PitchControlTest, VoiceRatiosFollowTheirTranspositionsWithDetuning) {
  params.SetValue(194, 1.0f, kWhole);
  params.SetValue(195, 2.0f, kWhole);
  params.SetValue(205, 0.5f, kWhole);
  const auto& c = Step(200.0f);
  EXPECT_NEAR(c.ratio[0], 2.0 * PitchJitterTables::At(0, 0), 1e-5);  // voice 1 is on: detuned
  EXPECT_FLOAT_EQ(c.ratio[1], 0.5f);                                   // voice 2 is off: as set
  EXPECT_EQ(processor->jitterIndex[0], 2);                             // steps once every ten frames
  EXPECT_EQ(processor->jitterIndex[1], 322);
}

TEST_F(PitchControlTest, VibratoRemovalWaitsForFiveVoicedFrames) {
  params.SetValue(146, 1.0f, kWhole);
  Step(200.0f);
  EXPECT_EQ(processor->removeRamp, 0);  // slope stays 10 on the first voiced frame
  for (int i = 0; i < 4; ++i) Step(200.0f);
  EXPECT_EQ(processor->removeRamp, 0);
  Step(200.0f);  // the sixth voiced frame: a level pitch, removal starts
  EXPECT_EQ(processor->removeRamp, 1);
}

TEST_F(PitchControlTest, VibratoRemovalHoldsTheRecentLevel) {
  // On the sixth level voiced frame the removal starts at a tenth of its weight: the level moves a
  // tenth of the way to the recent average; a frame without its level keeps its own.
  params.SetValue(146, 1.0f, kWhole);
  for (int i = 0; i < 5; ++i) Step(200.0f, 1.0f, -20.0f);
  const double average = (5 * -20.0 - 30.0) / 6.0;
  EXPECT_NEAR(Step(200.0f, 1.0f, -30.0f).gainDb, (average + 30.0) * 0.1, 1e-4);
  EXPECT_EQ(processor->removeRamp, 1);
  const float gain = Step(200.0f, 1.0f, std::nanf("")).gainDb;
  EXPECT_EQ(processor->removeRamp, 2);
  EXPECT_EQ(gain, 0.0f);
  EXPECT_EQ(processor->LevelHistory()[24], -30.0f);  // the previous level carried on
}

TEST_F(PitchControlTest, EndOfVoicingResetsTheHarmonicWork) {
  Step(200.0f);
  processor->mainPhase = 3.0;
  processor->extraPhases[2] = 1.0;
  processor->harmonicWorkA[7] = 2.0;
  processor->harmonicIndexes[4] = 12;
  processor->harmonicPhase = 0.5;
  processor->previousMapS[3] = 2;
  Step(0.0f);
  EXPECT_EQ(processor->voicedCount, 0);
  EXPECT_EQ(processor->mainPhase, 0.0);
  EXPECT_EQ(processor->extraPhases[2], 0.0);
  EXPECT_EQ(processor->harmonicWorkA[7], 0.0);
  EXPECT_EQ(processor->harmonicIndexes[4], -1);
  EXPECT_EQ(processor->previousMapS[3], -1);
  EXPECT_EQ(processor->harmonicPhase, 0.0);
  EXPECT_EQ(processor->currentNote, -1);
}

TEST_F(PitchControlTest, SppFrameDriverRunsThePitchControl) {
  params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, 1.5f, kWhole);
  auto frame = Sine(0.0, 220.0f, -20.0f);
  frame->pitch = 1200.0f * std::log2(220.0f / 440.0f);
  frame->mask |= Bits::PitchInCents;
  processor->ProcessFrame(frame.get(), nullptr, 22050.0f, 0, nullptr);
  EXPECT_EQ(params.GetValue(VoiceEffectParameters::kJXWLeadVoice, 0.0), 1.0f);
  EXPECT_NEAR(processor->pitchControl.inPitch, 220.0f, 0.01f);
  EXPECT_FLOAT_EQ(processor->pitchControl.pitchFactor, 1.5f);
  EXPECT_FALSE(frame->Has(Bits::Peaks));  // the transformed frame is synthesised from its spectrum
  EXPECT_EQ(processor->frameCounter, 1);
}

TEST(PitchJitterTablesTest, RangesAndFirstEntries) {
  EXPECT_DOUBLE_EQ(PitchJitterTables::At(0, 0), 0.998553);
  EXPECT_DOUBLE_EQ(PitchJitterTables::At(0, 5), 1.003089);
  for (int t = 0; t < PitchJitterTables::kTables; ++t) {
    for (int i = 0; i < PitchJitterTables::kLengths[t]; ++i) {
      ASSERT_GE(PitchJitterTables::At(t, i), 0.9898) << t << " " << i;
      ASSERT_LE(PitchJitterTables::At(t, i), 1.0083) << t << " " << i;
    }
    EXPECT_EQ(PitchJitterTables::At(t, PitchJitterTables::kLengths[t] + 7), PitchJitterTables::At(t, 7));
  }
}

}  // namespace
