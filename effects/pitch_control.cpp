// The pitch control of the per-frame voice transformation: from the frame's pitch and level and the
// effect parameters, the lead voice's pitch factor, level and amplitude, and the pitch ratios of the
// four extra voices. The spectrum stage reads the results from `pitchControl`.

#include <algorithm>
#include <cmath>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/sms/line_fit.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kHistory = 25;
constexpr int kExtraVoices = 4;
constexpr int kJitterTable = 0;
constexpr int kVibratoCycle = 172;  // frames of the slow modulation of the vibrato

enum : uint32_t {
  kVibratoRemove = 146,
  kVibratoAdd = 147,
  kOutLevel = 151,
  kWhisper = 155,
  kRobot = 156,
  kBreathiness = 157,
  kPitchQuantize = 164,
  kKey = 167,
  kChord = 168,
  kChordMode = 169,
  kVoiceSwitch = 194,         // + 10 v
  kVoiceTransposition = 195,  // + 10 v
};

}  // namespace

void CVoiceEffectProcessor::TransformFrame(float transposition, NPW::CSMSFrame* frame, int32_t rate,
                                           double hopDuration, double phaseAdvance, NPW::CSMSFrame* choir) {
  VoiceEffectParameters* p = transformer.params;
  float* pitchHistory = PitchHistory();
  float* levelHistory = LevelHistory();
  if (p == nullptr || frame == nullptr || pitchHistory == nullptr || levelHistory == nullptr) return;
  // The frame is the transformation's current frame for the whole call (the breath curve follows its
  // pitch), and no longer once the call returns.
  struct Registration {
    CVoiceEffectProcessor& processor;
    ~Registration() { processor.currentFrame = nullptr; }
  } registration{*this};
  currentFrame = frame;
  PitchControl& c = pitchControl;
  const float t = transposition;
  const double at = frame->time;

  // 1. Inputs. A pitch below 30 Hz (or one that is not a finite number) is no pitch.
  c = PitchControl{};
  c.nyquist = static_cast<float>(rate) * 0.5f;
  c.whisper = p->GetValue(kWhisper, at);
  c.robot = p->GetValue(kRobot, at);
  c.breath = p->GetValue(kBreathiness, at);
  c.outLevel = p->GetValue(kOutLevel, 0.0);
  p->GetParam(VoiceEffectParameters::kJXWLeadVoiceTimbreMapping, &c.timbreMap);
  p->GetParam(VoiceEffectParameters::kDbSineShapeFilter, &c.sineShape);
  float inPitch = frame->GetPitchHz();
  if (!(inPitch >= 30.0f) || !std::isfinite(inPitch)) inPitch = 0.0f;
  c.inPitch = inPitch;
  c.gainDb = static_cast<float>(6.0 * std::log10(t) / std::log10(2.0));
  c.pitchFactor = t;
  c.amp = c.outLevel;
  frame->peakCount = std::min(frame->peakCount, kMaxHarmonics - 1);
  const bool hasLevel = frame->Has(NPW::FrameBits::FeatureBlock) && frame->featureBlock != nullptr;
  const float frameLevel = hasLevel ? frame->featureBlock->Word(6) : 0.0f;

  // 2. Voicing counter; the end of a voiced run clears the harmonic work carried between frames.
  if (inPitch > 0.0f) {
    ++voicedCount;
  } else if (voicedCount > 0) {
    std::fill(harmonicWorkA.begin(), harmonicWorkA.end(), 0.0);
    std::fill(harmonicWorkB.begin(), harmonicWorkB.end(), 0.0);
    mainPhase = 0.0;
    extraPhases = {};
    std::fill(harmonicIndexes.begin(), harmonicIndexes.end(), -1);
    previousMapS.fill(-1);
    harmonicPhase = 0.0;
    voicedCount = 0;
  }

  // 3. Histories, oldest first.
  std::copy(pitchHistory + 1, pitchHistory + kHistory, pitchHistory);
  std::copy(levelHistory + 1, levelHistory + kHistory, levelHistory);
  pitchHistory[kHistory - 1] = inPitch > 0.0f ? t * inPitch : 0.0f;
  if (hasLevel) levelHistory[kHistory - 1] = frameLevel;

  // 4. The voiced frames among the last 25.
  double maxP = -10000.0;
  double minP = 10000.0;
  if (inPitch > 0.0f) {
    int n = 0;
    double levelSum = 0.0;
    double pitchSum = 0.0;
    for (int i = 0; i < kHistory; ++i) {
      if (!(pitchHistory[i] > 0.0f)) continue;
      ++n;
      levelSum += levelHistory[i];
      pitchSum += pitchHistory[i];
      if (i > 10) {
        maxP = std::max(maxP, static_cast<double>(pitchHistory[i]));
        minP = std::min(minP, static_cast<double>(pitchHistory[i]));
      }
    }
    if (n > 0) {
      c.avgLevel = static_cast<float>(levelSum / n);
      c.avgPitch = static_cast<float>(pitchSum / n);
    }
    ++stableCount;
  } else {
    stableCount = 0;
  }
  c.maxPitch = maxP;
  c.minPitch = minP;

  // 5. Vibrato: added on a steady pitch, or the recorded one removed (and a new one added).
  const bool add = p->GetValue(kVibratoAdd, 0.0) > 0.0f;
  float depth = p->GetValue(VoiceEffectParameters::kJXWVibratoDepth, 0.0);
  const float freq = p->GetValue(VoiceEffectParameters::kJXWVibratoFreq, 0.0);
  float trem = p->GetValue(VoiceEffectParameters::kJXWVibratoTremolo, 0.0);
  const double theta = (frameCounter % kVibratoCycle) * 2.0 * kPi / kVibratoCycle;
  auto applyVibrato = [&](float dA, float tA) {
    const float v = std::sin(static_cast<float>(vibratoPhase));
    if (dA > 0.0f) c.pitchFactor *= std::pow(2.0f, v * dA);
    if (tA > 0.0f) c.amp = c.outLevel * std::pow(2.0f, -(tA * 0.2f * v));
  };
  if (p->GetValue(kVibratoRemove, 0.0) == 0.0f) {
    if (add && stableCount > 0) {
      const float r = stableCount < 5 ? static_cast<float>(stableCount) / 5.0f : 1.0f;
      depth *= r;
      trem *= r;
      if (stableCount == 1) vibratoPhase = 0.0;
      double s = 0.1 * std::sin(theta);
      if (s > 0.0) s *= 0.5;
      const float dA = static_cast<float>((1.0 - s) * depth);
      const float tA = static_cast<float>((1.0 + 0.1 * std::cos(theta)) * trem);
      vibratoPhase = static_cast<float>(vibratoPhase + freq * 1.2 * 2.0 * kPi * hopDuration);
      applyVibrato(dA, tA);
    }
  } else {
    float slope = 10.0f;
    if (voicedCount > 5) {
      const int m = std::min(voicedCount, kHistory);
      float xs[kHistory];
      for (int l = 0; l < m; ++l) xs[l] = static_cast<float>(l);
      float offset = 0.0f;
      NPW::FitLine(m, xs, pitchHistory + (kHistory - m), &offset, &slope);
    }
    const double mid = 0.5 * maxP + 0.5 * minP;
    double v = 0.0;
    bool held = false;
    if (stableCount > 0 && c.avgPitch > 0.0f && std::fabs(slope) < 1.5f) {
      held = true;
      ++removeRamp;
      ++removeHold;
      v = std::min(1.0, removeRamp / 10.0);
      c.pitchFactor = static_cast<float>((mid / inPitch - c.pitchFactor) * v + c.pitchFactor);
      // A frame without its level keeps the level it has: no correction.
      if (hasLevel) c.gainDb = static_cast<float>(c.gainDb + (c.avgLevel - frameLevel) * v);
    } else if (removeRamp >= 1) {
      if (inPitch > 0.0f) {
        removeRamp = std::max(0, std::min(removeRamp, 10) - 1);
        removeHold = std::max(0, removeHold - 1);
        v = removeRamp / 10.0;
        c.pitchFactor = static_cast<float>((mid / inPitch - c.pitchFactor) * v + c.pitchFactor);
      } else {
        removeRamp = 0;
        removeHold = 0;
      }
    }
    if (add && removeRamp > 0) {
      double w = v;
      if (removeHold < 5) w = held ? removeHold / 5.0 : removeHold * v / 5.0;
      const float tA = static_cast<float>(w * trem);
      const float dA = static_cast<float>(w * depth);
      if (voicedCount == 1) vibratoPhase = 0.0;
      vibratoPhase =
          static_cast<float>(vibratoPhase + (1.0 + 0.2 * std::sin(theta)) * freq * 1.2 * 20.0 * kPi * hopDuration);
      applyVibrato(dA, tA);
    }
  }

  // 6. Pitch quantisation to the semitones above 55 Hz, with hysteresis and a four-frame glide.
  quantiseOn = static_cast<int32_t>(p->GetValue(kPitchQuantize, 0.0));
  if (inPitch > 0.0f) {
    const float s = static_cast<float>(12.0 * std::log10(std::pow(2.0, 1.0 / 24.0) * inPitch / 55.0) / std::log10(2.0));
    if (voicedCount < 3) currentNote = -1;
    int n = static_cast<int>(s + 0.5f);
    if (currentNote == -1) {
      currentNote = n;
    } else if (n != currentNote && std::fabs(s - static_cast<float>(currentNote)) <= 0.7f) {
      n = currentNote;
    } else {
      currentNote = n;
    }
    double target = 55.0 * std::pow(2.0, n / 12.0);
    if (heldNote == -1) {
      heldNote = currentNote;
      lastTarget = target;
    } else if (heldNote == currentNote) {
      lastTarget = target;
    } else {
      ++noteChanges;
      if (voicedCount > 5 && noteChanges < 4) {
        target = (target - lastTarget) * noteChanges * 0.25 + lastTarget;
      } else {
        heldNote = currentNote;
        noteChanges = 0;
        lastTarget = target;
      }
    }
    if (quantiseOn != 0) c.pitchFactor = static_cast<float>(target / inPitch * c.pitchFactor);
  } else {
    currentNote = -1;
    noteChanges = 0;
    heldNote = -1;
    lastTarget = -1.0;
  }

  // 7. The extra voices' pitch ratios: chord tones near the input, or their own transpositions.
  if (inPitch > 0.0f) {
    const int chordMode = static_cast<int>(p->GetValue(kChordMode, 0.0));
    // Chord types beyond the table play its last row, as the table was built.
    const int chord = ChordTable::ClampType(static_cast<int>(p->GetValue(kChord, 0.0)));
    if (chordMode != 0) {
      const double semitones = 12.0 * std::log10(inPitch / 55.0) / std::log10(2.0);
      for (int v = 0; v < kExtraVoices; ++v) {
        if (p->GetValue(kVoiceSwitch + 10 * v, 0.0) == 0.0f) continue;
        const float transpose = p->GetValue(kVoiceTransposition + 10 * v, 0.0);
        // Rounded to the nearest semitone on both sides of unison (an octave down is -12, not -11).
        const int st =
            transpose > 0.0f ? static_cast<int>(std::floor(std::log10(transpose) / std::log10(2.0f) * 12.0f + 0.5f)) : 0;
        const float key = p->GetValue(kKey, 0.0);
        const int degree = static_cast<int>(static_cast<float>(heldNote + st) - key + 12.0f) % 12;
        int distance = 100;
        int chosen = -1;
        for (const int target : {degree, degree - 12}) {
          for (int i = 0; i < chords.noteCounts[chord]; ++i) {
            const int gap = std::abs(target - chords.intervals[chord][i]);
            if (gap < distance) {
              distance = gap;
              chosen = i;
            }
          }
        }
        const double interval = chosen >= 0 ? chords.intervals[chord][chosen] : 0;
        const double goal = semitones + st;
        double tone = key + interval;
        while (tone > goal + 6.0) tone -= 12.0;
        while (tone < goal - 6.0) tone += 12.0;
        c.ratio[static_cast<size_t>(v)] = static_cast<float>(std::pow(2.0, tone / 12.0) * 55.0 / inPitch);
      }
    } else {
      for (int v = 0; v < kExtraVoices; ++v) {
        c.ratio[static_cast<size_t>(v)] = p->GetValue(kVoiceTransposition + 10 * v, 0.0);
      }
    }

    // 8. Slow detuning of the sounding voices along the jitter table, one step every ten frames.
    const int phase = frameCounter % 10;
    const float frac = static_cast<float>(phase) / 10.0f;
    for (int v = 0; v < kExtraVoices; ++v) {
      if (p->GetValue(kVoiceSwitch + 10 * v, 0.0) == 0.0f) continue;
      int32_t& k = jitterIndex[static_cast<size_t>(v)];
      if (k == 0) k = 1;
      const float a = static_cast<float>(PitchJitterTables::At(kJitterTable, k - 1));
      const float b = static_cast<float>(PitchJitterTables::At(kJitterTable, k));
      c.ratio[static_cast<size_t>(v)] *= (b - a) * frac + a;
      if (phase == 0) k = (k + 1) % PitchJitterTables::kLengths[kJitterTable];
    }
  }

  // 9 on: the output spectrum of the frame (effects/spectrum_rendering.cpp).
  SpectrumStageInput in;
  in.nyquist = c.nyquist;
  in.inPitch = c.inPitch;
  in.pitchFactor = c.pitchFactor;
  in.ratio = c.ratio;
  in.amp = c.amp;
  in.outLevel = c.outLevel;
  in.gainDb = c.gainDb;
  in.whisper = c.whisper;
  in.robot = c.robot;
  in.breath = c.breath;
  in.timbreMap = c.timbreMap;
  in.sineShape = c.sineShape;
  in.phaseAdvance = phaseAdvance;
  in.jitterAt = [](int64_t index) { return PitchJitterTables::At(0, index); };
  RenderFrameSpectrum(frame, choir, in);
}
