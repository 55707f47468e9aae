#include "tools/test_voices/test_voice_library.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/chunks/chunk.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "tools/kliv_fixture.h"
#include "tools/test_voices/voice_synthesis.h"
#include "voicedb/singer_database_builder.h"
#include "voicedb/unit_families.h"

namespace tkz::testvoices {

namespace {

using TKZ5::SingerDatabaseBuilder;
using TKZ5::UnitPartInput;
using TKZ5::VibratoSectionInput;

// Articulations are sung at the dynamics of the lower stationary layer, the one a note of middle
// dynamics holds: a held vowel keeps the model of the articulation it comes from.
constexpr float kArticulationDynamics = kDynamics[0];
constexpr double kHopSeconds = kHop / kRate;

struct PhonemeEntry {
  const char* name;
  bool unvoiced;
  const char* group;
};

// A plosive's release: a burst of noise of one frame. It ends the plosive's region when the plosive ends
// the unit, and opens the next phoneme's region when another phoneme follows: a plosive that begins a
// pair has its region shortened from the end when a note gives it less time, and its burst must not be
// what goes. One frame on, the next phoneme sounds: a held unit after the pair takes its model from
// where the pair was left, which may be a few frames into that region.
constexpr int kBurstFrames = 1;
// An unvoiced plosive's closure is quiet, not silent: the breath behind the closed tract, this far below
// the burst (a voiced one holds its voice bar instead).
constexpr float kClosureBelowBurst = 25.0f;

// A rough voice (growl): noise under the harmonics, this far below the voice (below them, so the
// recording keeps its pitch; louder, the noise would stand above the vowel's upper harmonics and growl
// would sound as a whisper).
constexpr float kRoughnessBelowVoice = 33.0f;
float RoughnessLevel(const FrameTarget& t) { return t.voiceLevel - kRoughnessBelowVoice; }

// A breathy whisper: band noise at this level (dB relative to the voice, see RelativeToVoice), and under
// it the vowel, this far below where it is sung, so the noise stands about 17 dB over the vowel. The
// breathiness effect plays an unpitched sample bin by bin, levelled from a fixed level to the voice's:
// a vowel at full voice in it would sound at the sample's own pitch through the breath, over the noise,
// and noise as loud as the vowel would clip the recording. At this level a full breath plays about
// 14 dB under the voice it replaces.
constexpr float kBreathNoise = -28.4f;
constexpr float kWhisperBelowVoice = 28.0f;

// The burst of a plosive.
FrameTarget ReleaseTarget(const PhonemeSound& sound, float pitch, float dynamics) {
  FrameTarget release = HoldTarget(sound, pitch, dynamics);
  release.voiced = false;
  release.voiceLevel = -200.0f;
  return release;
}

// Frames of a phoneme's region: plosives hold a quiet closure, ending in kBurstFrames burst frames when
// asked.
void AppendPhoneme(std::vector<FrameTarget>& out, const PhonemeSound& sound, float pitch, float dynamics, int n,
                   bool withBurst) {
  FrameTarget held = HoldTarget(sound, pitch, dynamics);
  if (!sound.plosive) {
    out.insert(out.end(), static_cast<size_t>(n), held);
    return;
  }
  FrameTarget closure = held;
  closure.noiseLevel = sound.voiced ? -200.0f : sound.noiseLevel - kClosureBelowBurst;
  const int burst = withBurst ? std::min(kBurstFrames, n) : 0;
  out.insert(out.end(), static_cast<size_t>(n - burst), closure);
  out.insert(out.end(), static_cast<size_t>(burst), ReleaseTarget(sound, pitch, dynamics));
}

// Smooths the targets across a phoneme boundary (frames b - 2 .. b + 1).
void SmoothBoundary(std::vector<FrameTarget>& targets, size_t b) {
  if (b < 3 || b + 2 > targets.size()) return;
  const FrameTarget before = targets[b - 3];
  const FrameTarget after = targets[b + 2];
  for (size_t i = b - 2; i <= b + 1; ++i) {
    const float t = (static_cast<float>(i) - (static_cast<float>(b) - 2.5f)) / 4.0f;
    targets[i] = BlendTargets(before, after, t);
  }
}

// A part from targets split into regions of the given frame counts.
UnitPartInput MakePart(const std::vector<FrameTarget>& targets, const std::vector<int>& counts, float key,
                       float dynamics, uint32_t seed) {
  RenderedUnit rendered = RenderUnit(targets, seed);
  UnitPartInput part;
  part.keyPitch = key;
  part.dynamics = dynamics;
  size_t g = 0;
  for (int count : counts) {
    UnitPartInput::FrameRun frames;
    UnitPartInput::FrameRun residuals;
    for (int i = 0; i < count; ++i, ++g) {
      frames.push_back(std::move(rendered.frames[g]));
      residuals.push_back(std::move(rendered.residuals[g]));
    }
    part.regions.push_back(std::move(frames));
    part.residualRegions.push_back(std::move(residuals));
  }
  part.samples = std::move(rendered.samples);
  return part;
}

class VoiceWriter {
 public:
  VoiceWriter(const std::string& folder, const VoiceOptions& options)
      : options_(options), builder_(folder, options.name, options.language) {
    if (options_.minimal) {
      if (options_.vowels.size() > 1) options_.vowels.resize(1);
      options_.withTimbre = false;
      options_.withGrowl = false;
      options_.extraPhonemeClasses = false;
      options_.threePhonemeUnit = false;
    }
  }

  int Write(std::string* error) {
    Dictionary();
    Stationary();
    Articulations();
    if (options_.withTimbre) Timbre();
    if (options_.withGrowl) Growl();
    builder_.SetWithTimbre(options_.withTimbre);
    const int status = builder_.Write();
    if (status != 0 && error != nullptr) *error = builder_.Error();
    return status;
  }

 private:
  PhonemeSound Sound(const std::string& name) const { return SoundOf(name, options_.formantScale); }
  float Key(float key) const { return key + options_.pitchOffset; }
  uint32_t NextSeed() { return ++seed_ * 2654435761u; }

  void Dictionary() {
    builder_.AddPhoneme("Sil", true);
    for (const std::string& v : options_.vowels) builder_.AddPhoneme(v, false);
    static const PhonemeEntry kConsonants[] = {{"n", false, "Nasals"},
                                               {"g", false, "VoicedPlosives"},
                                               {"k", true, "UnvoicedPlosives"},
                                               {"s", true, "UnvoicedFricatives"}};
    static const PhonemeEntry kExtra[] = {{"w", false, "Semivowels"},      {"r", false, "Liquids"},
                                          {"z", false, "VoicedFricatives"}, {"ts", true, "UnvoicedAffricates"},
                                          {"dz", false, "VoicedAffricates"}, {"h", true, "Whisper"}};
    std::vector<PhonemeEntry> consonants(std::begin(kConsonants), std::end(kConsonants));
    if (options_.minimal) consonants = {kConsonants[2]};
    if (options_.extraPhonemeClasses) consonants.insert(consonants.end(), std::begin(kExtra), std::end(kExtra));
    for (const PhonemeEntry& c : consonants) {
      builder_.AddPhoneme(c.name, c.unvoiced);
      consonants_.push_back(c.name);
    }
    builder_.AddGroup("Silence", {"Sil"});
    builder_.AddGroup("Vowels", options_.vowels);
    for (const PhonemeEntry& c : consonants) builder_.AddGroup(c.group, {c.name});
  }

  void Stationary() {
    const int frames = options_.shortStationary ? kShortStationaryFrames : kStationaryFrames;
    std::vector<std::string> held = options_.vowels;
    if (!options_.minimal) held.push_back("n");
    const std::vector<float> keys = options_.minimal ? std::vector<float>{std::end(kStationaryKeys)[-1]}
                                                     : std::vector<float>(std::begin(kStationaryKeys), std::end(kStationaryKeys));
    const std::vector<float> levels = options_.minimal ? std::vector<float>{kArticulationDynamics}
                                                       : std::vector<float>(std::begin(kDynamics), std::end(kDynamics));
    for (const std::string& phoneme : held) {
      for (float key : keys) {
        for (float dynamics : levels) {
          std::vector<FrameTarget> targets;
          AppendPhoneme(targets, Sound(phoneme), Key(key), dynamics, kLeadFrames + frames + kLeadFrames, false);
          builder_.AddStationaryPart("normal", phoneme,
                                     MakePart(targets, {kLeadFrames, frames, kLeadFrames}, Key(key), dynamics, NextSeed()));
        }
      }
    }
  }

  void Articulation(const std::vector<std::string>& chain) {
    const std::vector<float> keys = options_.minimal ? std::vector<float>{kArticulationKeys[1]}
                                                     : std::vector<float>(std::begin(kArticulationKeys), std::end(kArticulationKeys));
    for (float key : keys) {
      std::vector<FrameTarget> targets;
      std::vector<int> counts{kLeadFrames};
      const PhonemeSound first = Sound(chain.front());
      AppendPhoneme(targets, first, Key(key), kArticulationDynamics, kLeadFrames, false);
      for (size_t i = 0; i < chain.size(); ++i) {
        // A middle phoneme is the second half of one pair and the first half of the next: two regions.
        const int halves = i > 0 && i + 1 < chain.size() ? 2 : 1;
        const size_t boundary = targets.size();
        const int frames = halves * kArticulationRegionFrames;
        const bool last = i + 1 == chain.size();
        if (i > 0 && Sound(chain[i - 1]).plosive) {
          // The plosive before is released here.
          targets.insert(targets.end(), kBurstFrames,
                         ReleaseTarget(Sound(chain[i - 1]), Key(key), kArticulationDynamics));
          // The burst opens straight into the phoneme, with no frame between them that is neither: the
          // real-time mode leaves a squeezed pair one or two frames after its burst, and the held unit
          // that follows keeps that frame's model (a blend of burst and vowel sang the vowel 18 dB low).
          AppendPhoneme(targets, Sound(chain[i]), Key(key), kArticulationDynamics, frames - kBurstFrames, last);
        } else {
          AppendPhoneme(targets, Sound(chain[i]), Key(key), kArticulationDynamics, frames, last);
          if (i > 0) SmoothBoundary(targets, boundary);
        }
        counts.insert(counts.end(), static_cast<size_t>(halves), kArticulationRegionFrames);
      }
      // After a burst the tract rests: the lead-out holds the last phoneme's closure.
      AppendPhoneme(targets, Sound(chain.back()), Key(key), kArticulationDynamics, kLeadFrames, false);
      counts.push_back(kLeadFrames);
      builder_.AddArticulationPart(chain, MakePart(targets, counts, Key(key), kArticulationDynamics, NextSeed()));
    }
  }

  void Articulations() {
    const std::vector<std::string>& vowels = options_.vowels;
    if (options_.minimal) {
      if (vowels.empty()) return;
      Articulation({"Sil", vowels.front()});
      Articulation({vowels.front(), "Sil"});
      Articulation({vowels.front(), "k"});
      return;
    }
    for (const std::string& c : consonants_) {
      if (IsExtra(c)) continue;
      Articulation({"Sil", c});
    }
    for (const std::string& v : vowels) Articulation({"Sil", v});
    for (const std::string& c : consonants_) {
      if (IsExtra(c)) continue;
      for (const std::string& v : vowels) Articulation({c, v});
    }
    for (const std::string& v : vowels) Articulation({v, "Sil"});
    for (const std::string& v : vowels) {
      for (const std::string& w : vowels) Articulation({v, w});
    }
    for (const std::string& v : vowels) {
      for (const std::string& c : consonants_) {
        if (!IsExtra(c)) Articulation({v, c});
      }
    }
    if (options_.extraPhonemeClasses && !vowels.empty()) {
      for (const std::string& c : consonants_) {
        if (!IsExtra(c)) continue;
        Articulation({"Sil", c});
        Articulation({c, vowels.front()});
        Articulation({vowels.front(), c});
      }
    }
    if (options_.threePhonemeUnit) Articulation({"a", "k", "o"});
  }

  void Timbre() {
    std::vector<std::string> voiced = options_.vowels;
    for (const std::string& c : consonants_) {
      if (Sound(c).voiced) voiced.push_back(c);
    }
    for (const std::string& phoneme : voiced) {
      for (float key : kStationaryKeys) {
        for (float dynamics : kDynamics) {
          FrameTarget target = TimbreTarget(Sound(phoneme), Key(key), dynamics);
          target.voiced = true;
          if (target.voiceLevel <= -200.0f) target.voiceLevel = -40.0f;
          builder_.AddTimbreFrame(phoneme, AnalysedFrame(target), Key(key), dynamics);
        }
      }
    }
  }

  void Growl() {
    const std::string vowel = options_.vowels.empty() ? "n" : options_.vowels.front();
    for (float key : kArticulationKeys) {
      std::vector<FrameTarget> targets;
      // No lead regions: the growl reader takes the whole recording from the sample position.
      AppendPhoneme(targets, Sound(vowel), Key(key), 0.8f, 24, false);
      for (FrameTarget& t : targets) {
        t.noiseLevel = RoughnessLevel(t);
        t.noiseCentre = 1200.0f;
      }
      builder_.AddVQMPart("GROWL", 0, MakePart(targets, {0, 24, 0}, Key(key), 0.8f, NextSeed()));
    }
  }

  bool IsExtra(const std::string& c) const {
    static const char* const kMain[] = {"n", "g", "k", "s"};
    for (const char* main : kMain) {
      if (c == main) return false;
    }
    return true;
  }

  VoiceOptions options_;
  SingerDatabaseBuilder builder_;
  std::vector<std::string> consonants_;
  uint32_t seed_ = 0;
};

// Vibrato of a type: rate (Hz) and depth (cents, peak).
struct VibratoShape {
  const char* type;
  double rate;
  double depth;
};

VibratoShape ShapeOf(const std::string& type) {
  if (type == "extreme") return {"extreme", 5.5, 100.0};
  if (type == "fast") return {"fast", 6.5, 50.0};
  if (type == "slight") return {"slight", 5.5, 20.0};
  return {"normal", 5.5, 50.0};
}

}  // namespace

VoiceOptions SecondVoiceOptions() {
  VoiceOptions options;
  options.name = "testvoice2";
  options.vowels = {"a", "o"};
  options.pitchOffset = 50.0f;
  options.formantScale = 1.08f;
  return options;
}

int WriteTestVoice(const std::string& folder, const VoiceOptions& options, std::string* error) {
  VoiceWriter writer(folder, options);
  return writer.Write(error);
}

int WriteCommonVoice(const std::string& folder, const CommonOptions& options, std::string* error) {
  SingerDatabaseBuilder builder(folder, options.name, 0);
  builder.AddPhoneme("Sil", true);
  const char* const vowels[] = {"a", "i", "u", "e", "o"};
  for (const char* v : vowels) builder.AddPhoneme(v, false);
  builder.AddGroup("Silence", {"Sil"});
  builder.AddGroup("Vowels", {"a", "i", "u", "e", "o"});
  if (options.withTimbre) {
    for (float key : kStationaryKeys) {
      for (float dynamics : kDynamics) {
        builder.AddTimbreFrame("a", AnalysedFrame(TimbreTarget(SoundOf("a"), key, dynamics)), key, dynamics);
      }
    }
  }
  builder.SetWithTimbre(options.withTimbre);

  // Sections: attack, body, release; the depth grows over the attack and fades over the release.
  constexpr int kAttack = 36;
  constexpr int kBody = 80;
  constexpr int kRelease = 44;
  const std::vector<int> counts{kLeadFrames, kAttack, kBody, kRelease, kLeadFrames};
  uint32_t seed = 1000;
  for (const std::string& type : options.vibratoTypes) {
    const VibratoShape shape = ShapeOf(type);
    for (float key : kVibratoKeys) {
      std::vector<FrameTarget> targets;
      const int total = kLeadFrames + kAttack + kBody + kRelease + kLeadFrames;
      const PhonemeSound sound = SoundOf("a");
      for (int g = 0; g < total; ++g) {
        const double t = g * kHopSeconds;
        double depth = shape.depth;
        if (g < kLeadFrames + kAttack) depth *= std::max(0, g - kLeadFrames) / static_cast<double>(kAttack);
        if (g >= kLeadFrames + kAttack + kBody) {
          depth *= std::max(0.0, 1.0 - (g - kLeadFrames - kAttack - kBody) / static_cast<double>(kRelease));
        }
        // An extreme of the swing falls on the attack's first frame, and one every half cycle after it.
        const double swing = std::cos(2.0 * 3.14159265358979323846 * shape.rate * (t - kLeadFrames * kHopSeconds));
        FrameTarget target = HoldTarget(sound, static_cast<float>(key + depth * swing), 0.6f);
        target.gainOffset = static_cast<float>(3.0 * swing * depth / shape.depth);
        targets.push_back(target);
      }
      // Time marks at the extremes (one per half cycle) inside each section, in seconds from its start.
      std::vector<VibratoSectionInput> sections;
      int start = kLeadFrames;
      const double half = 0.5 / shape.rate;
      for (int s = 0; s < 3; ++s) {
        VibratoSectionInput section;
        section.type = static_cast<uint8_t>(s);
        section.region = s + 1;
        const double begin = (start - kLeadFrames) * kHopSeconds;
        const double end = (start - kLeadFrames + counts[static_cast<size_t>(s + 1)]) * kHopSeconds;
        for (int k = 0; k * half < end; ++k) {
          if (k * half >= begin - 1e-9) section.marks.push_back(k * half - begin);
        }
        sections.push_back(std::move(section));
        start += counts[static_cast<size_t>(s + 1)];
      }
      builder.AddVibratoPart(type, 0, MakePart(targets, counts, key, 0.6f, ++seed), std::move(sections));
    }
  }
  const int status = builder.Write();
  if (status != 0 && error != nullptr) *error = builder.Error();
  return status;
}

namespace {

// A track of one region holding the frames.
TKZ5::CSMSGenericTrack* OneRegionTrack(const char* name, std::vector<std::unique_ptr<TKZ5::CSMSFrame>> frames) {
  std::vector<UnitPartInput::FrameRun> runs(1);
  runs[0] = std::move(frames);
  TKZ5::CSMSGenericTrack* track = TKZ5::NewHopTrack(runs);
  track->SetName(name);
  return track;
}

}  // namespace

int WriteVqmDatabase(const std::string& path, const VqmOptions& options, std::string* error) {
  constexpr int kSampleFrames = 32;
  TKZ5::CDBVVQM root;
  root.SetName("VQM");
  root.separate = 0;
  // Each kind's recording is the vowel "a" as its voice quality sings it.
  enum class Quality { kRough, kPlain, kWhisper };
  struct Kind {
    const char* name;
    int32_t value;
    bool present;
    Quality quality;
  };
  const Kind kinds[] = {{"GROWL", options.growlKind, options.withGrowl, Quality::kRough},
                        {"TENSE", options.tenseKind, options.withTense, Quality::kPlain},
                        {"BRWSP", options.breathKind, options.withBreath, Quality::kWhisper}};
  uint32_t seed = 5000;
  for (const Kind& kind : kinds) {
    if (!kind.present) continue;
    auto* unit = new TKZ5::CDBVVQMPhU();
    unit->separate = 0;  // samples inline: the file stands alone
    unit->phuId = kind.value;
    for (int s = 0; s < options.samplesPerKind; ++s) {
      const float key = -1200.0f + 500.0f * static_cast<float>(s);
      std::vector<FrameTarget> targets;
      FrameTarget target = HoldTarget(SoundOf("a"), key, 0.6f);
      switch (kind.quality) {
        case Quality::kRough:
          target.noiseLevel = RoughnessLevel(target);
          break;
        case Quality::kPlain:
          break;
        case Quality::kWhisper:
          target.voiceLevel -= kWhisperBelowVoice;
          target.noiseLevel = RelativeToVoice(kBreathNoise);
          break;
      }
      target.noiseCentre = 2000.0f;
      targets.assign(kSampleFrames, target);
      RenderedUnit rendered = RenderUnit(targets, ++seed);
      auto* sample = new TKZ5::CDBVVQMSample();
      const float fundamental = static_cast<float>(HzOfCents(key));
      std::memcpy(&sample->valueA, &fundamental, sizeof fundamental);
      sample->value32 = kSampleFrames;
      // "WAV": frame 0 carries the audio as its residual samples.
      auto audio = std::make_unique<TKZ5::CSMSFrame>();
      TKZ5::FrameLayout layout;
      layout.mask = TKZ5::FrameBits::kResidual;
      layout.residualSamples = static_cast<int32_t>(rendered.samples.size());
      audio->Allocate(layout, 1);
      std::memcpy(audio->residual.data(), rendered.samples.data(), rendered.samples.size() * sizeof(int16_t));
      std::vector<std::unique_ptr<TKZ5::CSMSFrame>> wave;
      wave.push_back(std::move(audio));
      sample->AddChild(OneRegionTrack("WAV", std::move(wave)));
      sample->AddChild(OneRegionTrack("SMS", std::move(rendered.frames)));
      unit->AddChild(sample);
    }
    unit->SetName(kind.name);
    root.AddChild(unit);
  }
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot create " + temporary;
    return SingerDatabaseBuilder::kWriteFailed;
  }
  int result;
  {
    TKZ5::ChunkStream stream(file, 0);
    result = root.Write(stream);
  }
  const bool ok = result == 0 && std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    if (error != nullptr) *error = "cannot write " + path;
    return SingerDatabaseBuilder::kWriteFailed;
  }
  return 0;
}

int WriteTestVoices(const std::string& outdir, std::string* error) {
  std::error_code ignored;
  std::filesystem::create_directories(outdir + "/testvoice", ignored);
  std::filesystem::create_directories(outdir + "/common", ignored);
  std::filesystem::create_directories(outdir + "/kliv", ignored);
  std::filesystem::create_directories(outdir + "/vibstyle", ignored);
  int status = WriteTestVoice(outdir + "/testvoice", VoiceOptions{}, error);
  if (status != 0) return status;
  status = WriteCommonVoice(outdir + "/common", CommonOptions{}, error);
  if (status != 0) return status;
  status = WriteVqmDatabase(outdir + "/common/VQM.vdb", VqmOptions{}, error);
  if (status != 0) return status;
  if (kliv_fixture::WriteDatabase(outdir + "/kliv") != 0) {
    if (error != nullptr) *error = "cannot write " + outdir + "/kliv/kliv.dat";
    return SingerDatabaseBuilder::kWriteFailed;
  }
  if (kliv_fixture::WriteVibratoStyleDatabase(outdir + "/vibstyle") != 0) {
    if (error != nullptr) *error = "cannot write " + outdir + "/vibstyle/kliv.dat";
    return SingerDatabaseBuilder::kWriteFailed;
  }
  return 0;
}

}  // namespace tkz::testvoices
