#pragma once

// The deterministic compact KLIV database of the tests, the demo and the fuzz seeds: both sides, nested
// labels, phoneme-map aliases, "vibrato" keywords, configurations and baselines, and for every sample a
// "kvrna" track of frames made from a harmonic model with a known f0 contour.
//
//   NPW::CDBKLIV root;
//   kliv_fixture::BuildDatabase(root);                      // the tree in memory
//   root.SetName((folder + "/kliv").c_str());              // SaveFile writes "<name>.dat"
//   root.SaveFile();
//
// Labels (attack and release): "soft" (keywords "soft", phmap a <- aa, ah) with samples "a" (steady
// 220 Hz) and "multiph" (a glide 220 -> 330 Hz); "soft/vib" (keywords "Vibrato wide") with sample "a"
// (a 5.5 Hz, 50-cent vibrato around 220 Hz) and its baseline; "plain" without samples holding
// "plain/deep" with sample "F0" (steady 196 Hz). Every sample lasts kSampleSeconds.
//
// The vibrato-style database (WriteVibratoStyleDatabase) is the one a host names by the engine's vibrato
// style identifier: on its release side a label "Vib" holds one label per style, "Normal", "Extreme",
// "Fast" and "Slight", each with one short steady sample; a note whose second multiphone reference names
// one of them sings that style's vibrato, and the sample itself is never played.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "tools/kliv_track_builder.h"

namespace kliv_fixture {

inline constexpr double kSampleSeconds = 2.0;

enum class Contour { kSteady, kGlide, kVibrato };

struct SampleSpec {
  const char* name;
  Contour contour;
  double baseHz;
};

// f0 in Hz at time t of a contour.
inline double ContourHz(const SampleSpec& spec, double t) {
  switch (spec.contour) {
    case Contour::kGlide:
      return spec.baseHz * std::pow(1.5, std::min(1.0, std::max(0.0, (t - 0.5) / 1.0)));
    case Contour::kVibrato:
      return spec.baseHz * std::exp2(50.0 / 1200.0 * std::sin(2.0 * M_PI * 5.5 * t));
    case Contour::kSteady:
    default:
      return spec.baseHz;
  }
}

// The 49 configuration values of a sample: segmentation 0.3 / 0.6 / 1.4 / 1.7 s on the attack side and
// 0.2 / 0.4 / 1.2 / 1.8 s on the release side, reference f0 from the contour's base, middle levels.
inline std::vector<float> SampleConfig(bool attack, double baseHz, bool vibrato) {
  std::vector<float> values(tkz::kliv::kKlivKeyCount, 0.0f);
  using namespace tkz::kliv;
  const float times[2][4] = {{0.3f, 0.6f, 1.4f, 1.7f}, {0.2f, 0.4f, 1.2f, 1.8f}};
  for (int i = 0; i < 4; ++i) values[kBTime + i] = times[attack ? 0 : 1][i];
  values[kF0] = static_cast<float>(1200.0 * std::log2(baseHz / 440.0));
  values[kDuration] = 100.0f;
  values[kSpeed] = 50.0f;
  for (int shape : {kF0Shape, kRegShape, kExcShape, kTimbreShape}) {
    const float levels[5] = {10.0f, 50.0f, 90.0f, 50.0f, 50.0f};
    for (int i = 0; i < 5; ++i) values[shape + i] = levels[i];
  }
  values[kPreserveTKZEnergy] = 3.0f;
  values[kLFHFDecomposition] = 1.0f;
  values[kLFHFDecompositionComputeCorr] = 1.0f;
  values[kLFSourceScaling] = 1.0f;
  values[kMaxTS] = 1.5f;
  values[kDelayFadeOut] = 10.0f;
  values[kAdvanceFadeIn] = 10.0f;
  values[kShrunkF0Correction] = vibrato ? 0.0f : 0.5f;
  values[kPhaseNoiseAttenuation] = 1.0f;
  return values;
}

inline std::vector<float> LabelConfig(float ignoreDurationCtrl, float useOrigF0InAttackPre) {
  std::vector<float> values(tkz::kliv::kKlivKeyCount, 0.0f);
  values[tkz::kliv::kIgnoreDurationCtrl] = ignoreDurationCtrl;
  values[tkz::kliv::kUseOrigF0InAttackPre] = useOrigF0InAttackPre;
  return values;
}

template <class Chunk>
Chunk* Add(NPW::CChunkArray& parent, Chunk* child, const char* name) {
  child->SetName(name);
  parent.AddChild(child);
  return child;
}

inline NPW::CDBKLIVConfig* Config(const std::vector<float>& values) {
  auto* config = new NPW::CDBKLIVConfig;
  config->values = values;
  return config;
}

inline NPW::CDBKLIVLabel* Label(NPW::CChunkArray& parent, const char* name, uint32_t level, const char* keywords,
                                const std::vector<float>& config) {
  auto* label = Add(parent, new NPW::CDBKLIVLabel, name);
  label->level = level;
  if (keywords != nullptr) {
    auto* text = new NPW::CDBKLIVKeywords;
    text->text = keywords;
    Add(*label, text, "keywords");
  }
  Add(*label, Config(config), "config");
  return label;
}

// The length and partial count of every sample's track (smaller for fuzz seeds).
struct TrackSize {
  double seconds = kSampleSeconds;
  int maxPartials = 60;
};

inline void Sample(NPW::CDBKLIVLabel& label, const SampleSpec& spec, bool attack, bool vibrato, const TrackSize& size) {
  const double seconds = size.seconds;
  const int maxPartials = size.maxPartials;
  auto* sample = Add(label, new NPW::CDBKLIVSample, spec.name);
  const auto contour = [&](double t) { return ContourHz(spec, t); };
  if (NPW::CChunk* track = BuildHarmonicTrack(contour, seconds, maxPartials)) Add(*sample, track, "kvrna");
  if (vibrato) {
    // The baseline: the contour's centre, one point every 50 ms, the last 100 ms unvoiced.
    auto* baseline = new NPW::CDBKLIVBaseline;
    for (double t = 0.0; t <= seconds + 1e-9; t += 0.05) {
      const float f0 = t > seconds - 0.1 ? 0.0f : static_cast<float>(spec.baseHz);
      baseline->points.push_back({static_cast<float>(t), 0.0f, f0});
    }
    Add(*sample, baseline, "baseline");
  }
  Add(*sample, Config(SampleConfig(attack, spec.baseHz, vibrato)), "config");
}

inline void BuildSide(NPW::CDBKLIVPlacement& side, bool attack, const TrackSize& size) {
  NPW::CDBKLIVLabel* soft = Label(side, "soft", 0, "soft", LabelConfig(0.0f, 1.0f));
  auto* phmap = new NPW::CDBKLIVPhmap;
  phmap->entries = {{"a", "aa", "ah"}};
  Add(*soft, phmap, "phmap");
  NPW::CDBKLIVLabel* vib = Label(*soft, "vib", 1, "Vibrato wide", LabelConfig(1.0f, 0.0f));
  Sample(*vib, {"a", Contour::kVibrato, 220.0}, attack, true, size);
  Sample(*soft, {"a", Contour::kSteady, 220.0}, attack, false, size);
  Sample(*soft, {"multiph", Contour::kGlide, 220.0}, attack, false, size);
  auto* plain = Add(side, new NPW::CDBKLIVLabel, "plain");
  NPW::CDBKLIVLabel* deep = Label(*plain, "deep", 1, "deep", LabelConfig(0.0f, 0.0f));
  Sample(*deep, {"F0", Contour::kSteady, 196.0}, attack, false, size);
}

// Fills an empty root with the fixture's tree.
inline void BuildDatabase(NPW::CDBKLIV& root, const TrackSize& size = {}) {
  root.EnsurePlacements();
  BuildSide(*static_cast<NPW::CDBKLIVPlacement*>(root.FindChild("attack")), true, size);
  BuildSide(*static_cast<NPW::CDBKLIVPlacement*>(root.FindChild("release")), false, size);
}

// Writes folder/kliv.dat: 0, or 1 when it cannot be written.
inline int WriteDatabase(const std::string& folder, const TrackSize& size = {}) {
  NPW::CDBKLIV root;
  BuildDatabase(root, size);
  root.SetName((folder + "/kliv").c_str());
  return root.SaveFile();
}

inline constexpr const char* kVibratoStyleLabels[] = {"Normal", "Extreme", "Fast", "Slight"};

// Fills an empty root with the vibrato-style labels (release side only).
inline void BuildVibratoStyleDatabase(NPW::CDBKLIV& root) {
  root.EnsurePlacements();
  auto& release = *static_cast<NPW::CDBKLIVPlacement*>(root.FindChild("release"));
  NPW::CDBKLIVLabel* vib = Label(release, "Vib", 0, "vibrato style", LabelConfig(0.0f, 0.0f));
  // A sample makes a label listable; it is short, since nothing plays it.
  const TrackSize small{0.25, 8};
  for (const char* style : kVibratoStyleLabels) {
    NPW::CDBKLIVLabel* label = Label(*vib, style, 1, "vibrato style", LabelConfig(0.0f, 0.0f));
    Sample(*label, {"a", Contour::kSteady, 220.0}, false, false, small);
  }
}

// Writes folder/kliv.dat with the vibrato-style labels: 0, or 1 when it cannot be written.
inline int WriteVibratoStyleDatabase(const std::string& folder) {
  NPW::CDBKLIV root;
  BuildVibratoStyleDatabase(root);
  root.SetName((folder + "/kliv").c_str());
  return root.SaveFile();
}

}  // namespace kliv_fixture
