// The stable stretch of each phoneme in a unit's EpR track, from the spectral change between frames and
// the phoneme classes of the unit.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"

namespace TKZ5 {

namespace {

// Spectral change below this counts as stable.
constexpr float kStableChange = 500.0f;
// The shortest stable stretch taken, in seconds.
constexpr double kStableSpan = 0.04;
// Diphthongs and centring vowels glide from their first frame: their first half is not held.
constexpr const char* kGlides[] = {"aI", "eI", "@U", "OI", "aU", "I@", "e@", "U@", "O@", "Q@"};

class PhonemeClasses {
 public:
  explicit PhonemeClasses(const CPhoneticDictionary* dictionary) : dictionary_(dictionary) {}

  bool In(int32_t phoneme, std::initializer_list<const char*> groups) const {
    if (dictionary_ == nullptr || phoneme < 0) return false;
    for (const char* group : groups) {
      if (dictionary_->IsInGroup(phoneme, group)) return true;
    }
    return false;
  }

  bool IsGlide(int32_t phoneme) const {
    if (dictionary_ == nullptr || phoneme < 0 || phoneme > 254) return false;
    const char* name = dictionary_->GetPhoneme(static_cast<uint8_t>(phoneme));
    if (name == nullptr) return false;
    for (const char* glide : kGlides) {
      if (std::strcmp(name, glide) == 0) return true;
    }
    return false;
  }

 private:
  const CPhoneticDictionary* dictionary_;
};

// Frames in the span, rounded half up; limited to the int32 range for a hop that is not usable.
int32_t FramesIn(double seconds, double hop) {
  const double frames = seconds / hop + 0.5;
  if (!(frames >= 0.0)) return 0;
  if (frames >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(frames);
}

}  // namespace

int ComputePhUPartRegions(CDBDataPhUPart* part, CSMSGenericTrack* track) {
  if (part == nullptr || track == nullptr) return 0;
  float* rawChange = nullptr;
  int32_t total = 0;
  track->ComputeSpectralChange(&rawChange, &total);
  std::unique_ptr<float[]> change(rawChange);
  const PhonemeClasses classes(FindDatabaseDictionary(part));

  // The unit's phonemes: the articulation categories above the unit in front of the unit's own.
  std::vector<int32_t> sequence;
  CChunkArray* phu = part->GetParent();
  if (auto* unit = dynamic_cast<CDBDataPhU*>(phu)) sequence.push_back(unit->phuId);
  int depth = 0;
  for (CChunkArray* above = phu != nullptr ? phu->GetParent() : nullptr; above != nullptr && depth < 4096;
       above = above->GetParent(), ++depth) {
    if (above->tag != MakeTag("ART ")) continue;
    const auto* category = dynamic_cast<const CDBVArticulation*>(above);
    sequence.insert(sequence.begin(), category != nullptr ? category->phonemeIndex : -1);
  }

  auto stable = [&](int64_t k) { return k >= 0 && k < total && change != nullptr && change[k] < kStableChange; };
  const int32_t m = FramesIn(kStableSpan, track->hop);
  const int32_t regions = track->RegionCount();
  int64_t s = 0;
  for (int32_t i = 0; i < regions; ++i) {
    CSMSRegion& region = *track->RegionAt(i);
    const int64_t u = s + region.FrameCount();
    if (i == 0 || i == regions - 1) {
      s = u;
      continue;
    }
    // A track with more regions than the unit has phonemes: the extra regions take no class.
    const int32_t p = static_cast<size_t>(i - 1) < sequence.size() ? sequence[static_cast<size_t>(i - 1)] : -1;
    int64_t e = s;
    int64_t end = u;
    if (i % 2 == 1) {
      // First phoneme of a pair: the last frame that is stable with its predecessor, at least 40 ms
      // before the region's end.
      for (int64_t k = u - m; k >= s; --k) {
        if (stable(k) && stable(k - 1)) {
          e = k;
          break;
        }
      }
      if (classes.In(p, {"Silence", "UnvoicedFricatives", "Whisper", "UnvoicedAffricates"})) e = std::max(s, u - m);
      if (classes.In(p, {"UnvoicedFricatives", "Whisper", "UnvoicedPlosives", "UnvoicedAffricates"})) {
        // The loudest noise frame (feature word 6) ends the held part.
        float best = -100000.0f;
        int64_t w = s;
        for (int64_t k = s; k < std::max(s, u - 4); ++k) {
          const CSMSFrame* frame = region.FrameAt(static_cast<int32_t>(k - s));
          if (frame == nullptr || !frame->featureBlock || !frame->Has(FrameBits::kFeatureBlock)) continue;
          if (frame->featureBlock->Word(6) > best) {
            best = frame->featureBlock->Word(6);
            w = k;
          }
        }
        e = std::max(s, w - 1);
      }
      if (classes.In(p, {"UnvoicedPlosives", "VoicedPlosives"})) e = s;
      if (classes.IsGlide(p)) e = s;
    } else {
      // Second phoneme: held from its start to the first stable pair at least 40 ms in.
      int64_t a = u;
      for (int64_t k = s + m; k < u; ++k) {
        if (stable(k) && stable(k + 1)) {
          a = k + 1;
          break;
        }
      }
      end = classes.In(p, {"Silence", "UnvoicedPlosives", "UnvoicedAffricates"}) ? std::min(s + 5, u - 1) : a;
    }
    region.markStart = static_cast<int32_t>(e - s);
    region.markEnd = static_cast<int32_t>(end - s);
    region.envelopeFlags |= CSMSRegion::kEnvelopeMarks;
    s = u;
  }
  return 0;
}

}  // namespace TKZ5
