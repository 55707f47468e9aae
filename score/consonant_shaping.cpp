#include "score/consonant_shaping.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr float kSilentFrame = -FLT_MAX;

// A region in working coordinates: real frames, or their negatives for a mirrored (reversed) unit, so
// that one mapping serves both directions.
struct Region {
  int32_t start;
  int32_t end;        // exclusive
  int32_t coreStart;
  int32_t coreEnd;    // exclusive
  int32_t markLength; // mark B - mark A of the record
};

Region WorkingRegion(const UnitRegionRecord& r, int sign) {
  // Marks outside the region are cut to it, so the core never leaves the region.
  const int32_t coreStart = std::clamp(std::min(r.markStart, r.markEnd), r.firstFrame, r.endFrame);
  const int32_t coreEnd = std::clamp(std::max(r.markStart, r.markEnd), coreStart, r.endFrame);
  const int32_t markLength = r.markEnd - r.markStart;
  if (sign > 0) return {r.firstFrame, r.endFrame, coreStart, coreEnd, markLength};
  // [s, e) mirrored is [1 - e, 1 - s).
  return {1 - r.endFrame, 1 - r.firstFrame, 1 - coreEnd, 1 - coreStart, markLength};
}

// lo wins when the bounds cross.
float Clamp(float x, float lo, float hi) { return std::max(lo, std::min(x, hi)); }

struct Writer {
  TrackTimeline& timeline;
  int32_t firstFrame;  // the half's first timeline frame
  int sign;
  void Set(int32_t j, float workingPosition) {
    FrameSlot* slot = timeline.FrameSlotAt(firstFrame + j);
    if (slot != nullptr) slot->unitPosition = workingPosition == kSilentFrame ? kSilentFrame : sign * workingPosition;
  }
  float Get(int32_t j) {
    const FrameSlot* slot = timeline.FrameSlotAt(firstFrame + j);
    return slot != nullptr ? slot->unitPosition : 0.0f;
  }
  void ClearHolds(int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
      if (FrameSlot* slot = timeline.FrameSlotAt(firstFrame + j)) slot->holdFlag = 0;
    }
  }
  // Runs of three or more frames on one rounded position hold; the half's last frame is counted but
  // not marked.
  void MarkHolds(int32_t n) {
    int32_t runStart = 0;
    for (int32_t j = 1; j <= n; ++j) {
      if (j < n && std::round(Get(j)) == std::round(Get(runStart))) continue;
      if (j - runStart >= 3) {
        for (int32_t k = runStart; k < j && !(j == n && k == n - 1); ++k) {
          if (FrameSlot* slot = timeline.FrameSlotAt(firstFrame + k)) slot->holdFlag = 1;
        }
      }
      runStart = j;
    }
  }
};

bool InAny(const CPhoneticDictionary* d, const char* name, std::initializer_list<const char*> groups) {
  for (const char* g : groups) {
    if (IsInPhonemeClass(d, name, g)) return true;
  }
  return false;
}

}  // namespace

float FricativeEasing(float x, float span, float duration) {
  const float a = (span - 1.0f) * 0.5f;
  const float b = (duration / span * span - 1.0f) * 0.5f;
  const float r = 0.25f * a;
  const float G = (b - a) / (b - r);
  const float k1 = -G / (0.75f * a) * 0.5f;
  const float k2 = -(1.0f - G) / (b - a) * 0.5f;
  const float c0 = a - 0.75f * a * G * 0.5f;
  float y = x <= b ? x : 2.0f * b - x;
  y = std::max(y, 0.0f);
  float z;
  if (y <= r) {
    z = y;
  } else if (y <= a) {
    z = (y - r) * (y - r) * k1 + y;
  } else {
    z = (y - a) * (y - a) * k2 + (y - a) * (1.0f - G) + c0;
  }
  return x <= b ? z : 2.0f * a - z;
}

bool ShapeConsonantTransitions(NoteSequencer& sequencer, const UnitCandidate& candidate, const char* leftPhoneme,
                               const char* rightPhoneme, int32_t f, int32_t g, int32_t bank, int32_t program,
                               const SegmentShapeParams& params, int32_t leftMark, int32_t rightMark,
                               uint8_t reversed) {
  CDBDataPhUPart* part = candidate.part;
  if (part == nullptr || candidate.pairIndex < 0 || candidate.pairIndex >= candidate.pairCount || f < 0 || g < 0 ||
      int64_t{f} + g == 0 || int64_t{f} + g > INT32_MAX) {
    return false;
  }
  // Both region records of the pair must exist: a unit that does not fit counts as no unit.
  const UnitRegionRecord* firstRecord = CandidateRegion(candidate, 0);
  const UnitRegionRecord* secondRecord = CandidateRegion(candidate, 1);
  if (firstRecord == nullptr || secondRecord == nullptr || sequencer.timeline == nullptr) return false;
  // So does a region outside the part's frames.
  for (const UnitRegionRecord* r : {firstRecord, secondRecord}) {
    if (r->firstFrame < 0 || r->endFrame < r->firstFrame || r->endFrame > part->frameCount) return false;
  }
  TrackTimeline& timeline = *sequencer.timeline;

  CDBSinger* singer = FindPlanSinger(sequencer, bank, program);
  const CPhoneticDictionary* d = singer != nullptr ? singer->GetDictionary() : nullptr;
  NoteEventIterator event = timeline.PushNoteEvent(f + g);
  if (event.storage == nullptr) return false;
  event->leftPhoneme = PhonemeIndexByName(d, leftPhoneme);
  event->rightPhoneme = PhonemeIndexByName(d, rightPhoneme);
  event->candidate = candidate;
  event->preferredPart = FindPreferredSiblingPart(part);
  event->stationary = 0;
  event->overlap = -1;
  event->splitPoint = f;
  event->bank = bank;
  event->program = program;
  event->leftMark = leftMark;
  event->rightMark = rightMark;
  event->reversed = reversed;
  event->firstRegion = 0;
  event->secondRegion = 1;
  event->joinedAtStart = 0;
  event->joinedAtEnd = 0;
  const int32_t start = event->startFrame;

  const int sign = reversed != 0 ? -1 : 1;
  Region r1 = WorkingRegion(reversed != 0 ? *secondRecord : *firstRecord, sign);
  Region r2 = WorkingRegion(reversed != 0 ? *firstRecord : *secondRecord, sign);
  int32_t L1 = r1.end - r1.start;
  int32_t K1 = r1.coreEnd - r1.coreStart;
  int32_t L2 = r2.end - r2.start;
  int32_t K2 = r2.coreEnd - r2.coreStart;
  if (L1 < K1) K1 = L1;
  if (L2 < K2) K2 = L2;
  // How far below the second region a plosive's quietest frame is searched: the regions' recorded
  // lengths, before the weights shorten what the halves play. A weight only trims what is sung; the
  // closure stays where the unit recorded it, and a search cut short by it would miss a closure in the
  // first region and place the silence after a frame of the burst instead.
  const int32_t quietSearchReach = std::min(L1, L2);
  if (params.leftWeight < 1.0f) {
    K1 = RoundHalfAwayToInt(std::max(1.0f, params.leftWeight * static_cast<float>(K1)));
    r1.coreStart = r1.coreEnd - K1;
    L1 = K1;
    r1.start = r1.coreStart;
  }
  float secondCoreLength = static_cast<float>(K2);
  if (params.rightWeight < 1.0f) {
    secondCoreLength = std::max(1.0f, params.rightWeight * static_cast<float>(K2));
    K2 = RoundHalfAwayToInt(secondCoreLength);
    L2 = K2;
    // The core keeps K2 frames from its own start and the region ends with it. Counting them from the
    // first core's end instead would end this core before its start wherever the gap between the two
    // cores exceeds K2 (an inverted core), and the half would never reach the frames it keeps.
    r2.coreEnd = r2.end = r2.coreStart + K2;
  }
  const bool stretchLeft = params.leftSpan >= 1 && params.leftSpan < params.leftDuration;
  const bool stretchRight = params.rightSpan >= 1 && params.rightSpan < params.rightDuration;

  // Power of a working position, measured only at frames the part holds.
  auto powerAt = [&](int32_t working) {
    const int64_t real = int64_t{working} * sign;
    if (real < 0 || real >= part->frameCount || sequencer.instance == nullptr) return 1.0f;
    return sequencer.instance->MeasureUnitPower(part, singer, static_cast<float>(real));
  };
  // Offset of the quietest frame of a region from its working start (first of equal ones; the last
  // frame when nothing measures below 1.0).
  auto quietestOffset = [&](const Region& r) {
    float lowest = 1.0f;
    int32_t offset = r.end - 1 - r.start;
    for (int32_t p = r.start; p < r.end; ++p) {
      const float power = powerAt(p);
      if (power < lowest) {
        lowest = power;
        offset = p - r.start;
      }
    }
    return std::max(offset, 0);
  };

  // First half.
  if (f < 1) {
    event->firstHalfFlag = 1;
  } else {
    Writer w{timeline, start, sign};
    w.ClearHolds(f);
    const float P0 = static_cast<float>(r1.start);
    const float coreLast = static_cast<float>(r1.coreEnd - 1);
    const float regionLast = static_cast<float>(r1.end - 1);
    if (stretchLeft && IsInPhonemeClass(d, leftPhoneme, "UnvoicedFricatives")) {
      const float offset = static_cast<float>(params.leftSpan - L1);
      for (int32_t j = 0; j < f; ++j) {
        const float x = static_cast<float>(params.leftDuration - f + j);
        w.Set(j, Clamp(P0 + FricativeEasing(x, params.leftSpan, params.leftDuration) - offset, P0, regionLast));
      }
      w.MarkHolds(f);
    } else if (stretchLeft && InAny(d, leftPhoneme, {"Nasals", "Liquids"})) {
      const int32_t extra = f - L1;
      for (int32_t j = 0; j < f; ++j) {
        w.Set(j, j < extra ? std::min(P0, coreLast) : Clamp(P0 + static_cast<float>(j - extra), P0, coreLast));
      }
    } else if (stretchLeft && InAny(d, leftPhoneme, {"Semivowels", "VoicedFricatives"})) {
      const int32_t p = quietestOffset(r1);
      const int32_t tail = std::max(L1 - p - 1, 0);
      for (int32_t j = 0; j < f; ++j) {
        float u;
        if (L1 >= f || j < p) {
          u = P0 + static_cast<float>(j);
        } else if (j < f - tail) {
          u = P0 + static_cast<float>(p);
        } else {
          u = P0 + static_cast<float>(L1 - (f - j));
        }
        w.Set(j, Clamp(u, P0, coreLast));
      }
    } else if (f < K1) {
      event->firstHalfFlag = 1;
      const int32_t diff = K1 - f;
      const float cs = static_cast<float>(r1.coreStart);
      const bool keepsStart = InAny(d, leftPhoneme, {"UnvoicedPlosives", "UnvoicedAffricates", "Whisper"});
      for (int32_t j = 0; j < f; ++j) {
        if (keepsStart) {
          w.Set(j, Clamp(cs + static_cast<float>(j), cs, static_cast<float>(r1.coreEnd - diff - 1)));
        } else {
          w.Set(j, Clamp(cs + static_cast<float>(diff + j), cs + static_cast<float>(diff), coreLast));
        }
      }
    } else {
      event->firstHalfFlag = 0;
      for (int32_t j = 0; j < f; ++j) {
        if (L1 < f) {
          const float step = f > 1 ? static_cast<float>(L1 - 1) / static_cast<float>(f - 1) : 0.0f;
          w.Set(j, Clamp(P0 + static_cast<float>(j) * step, P0, regionLast));
        } else {
          const float first = static_cast<float>(r1.end - f);
          w.Set(j, Clamp(first + static_cast<float>(j), first, regionLast));
        }
      }
    }
  }

  // Second half.
  if (g <= 0) {
    event->secondHalfFlag = 1;
    return true;
  }
  Writer w{timeline, start + f, sign};
  w.ClearHolds(g);
  const float P2 = static_cast<float>(r2.coreStart);
  const float s2 = static_cast<float>(r2.start);
  const float last2 = static_cast<float>(r2.end - 1);
  if (stretchRight && g > L2 && IsInPhonemeClass(d, rightPhoneme, "UnvoicedFricatives")) {
    for (int32_t j = 0; j < g; ++j) {
      w.Set(j, Clamp(s2 + FricativeEasing(static_cast<float>(j), params.rightSpan, params.rightDuration), P2, last2));
    }
    w.MarkHolds(g);
  } else if (stretchRight &&
             InAny(d, rightPhoneme, {"UnvoicedAffricates", "VoicedAffricates", "UnvoicedPlosives", "VoicedPlosives"})) {
    // The quietest frame, searched from the region's end down; among equal minima the one nearest the end.
    float lowest = 1.0f;
    int32_t q = -1;
    bool found = false;
    for (int32_t p = r2.end - 1; p >= r2.start - quietSearchReach; --p) {
      const float power = powerAt(p);
      if (power < lowest) {
        lowest = power;
        q = p;
        found = true;
      }
    }
    const int32_t dq = found ? q - r2.start : r2.end - 1 - r2.start;
    const int32_t t = dq >= 1 ? g + dq - L2 : g - L2;
    for (int32_t j = 0; j < std::min(dq, g); ++j) w.Set(j, Clamp(P2 + static_cast<float>(j), P2, last2));
    for (int32_t j = std::max(dq, 0); j < std::min(t, g); ++j) w.Set(j, kSilentFrame);
    for (int32_t j = std::max(t, 0); j < g; ++j) {
      w.Set(j, Clamp(static_cast<float>(j) + P2 + static_cast<float>(L2 - g), P2, last2));
    }
  } else if (stretchRight && InAny(d, rightPhoneme, {"Nasals", "Liquids"})) {
    for (int32_t j = 0; j < g; ++j) w.Set(j, j < std::min(L2, g) ? Clamp(P2 + static_cast<float>(j), P2, last2) : last2);
  } else if (stretchRight && InAny(d, rightPhoneme, {"Semivowels", "VoicedFricatives"})) {
    const int32_t p = quietestOffset(r2);
    const int32_t tail = std::max(L2 - p - 1, 0);
    for (int32_t j = 0; j < g; ++j) {
      float u;
      if (g <= L2 || j < p) {
        u = P2 + static_cast<float>(j);
      } else if (j < g - tail) {
        u = P2 + static_cast<float>(p);
      } else {
        u = P2 + static_cast<float>(L2 - (g - j));
      }
      w.Set(j, Clamp(u, P2, last2));
    }
  } else if (g < K2) {
    event->secondHalfFlag = 1;
    const int32_t diff = K2 - g;
    for (int32_t j = 0; j < g; ++j) w.Set(j, Clamp(P2 + static_cast<float>(j), P2, static_cast<float>(r2.coreEnd - diff - 1)));
  } else {
    event->secondHalfFlag = 0;
    if (g == K2) {
      const float limit = P2 + static_cast<float>(r2.markLength - 1);
      for (int32_t j = 0; j < g; ++j) {
        const float u = j < g - 1 ? P2 + static_cast<float>(j) : P2 + secondCoreLength - 1.0f;
        w.Set(j, Clamp(u, P2, limit));
      }
    } else if (g <= L2) {
      for (int32_t j = 0; j < g; ++j) w.Set(j, Clamp(P2 + static_cast<float>(j), P2, P2 + static_cast<float>(g - 1)));
    } else {
      const float step = g > 1 ? static_cast<float>(L2 - 1) / static_cast<float>(g - 1) : 0.0f;
      for (int32_t j = 0; j < g; ++j) w.Set(j, Clamp(s2 + static_cast<float>(j) * step, s2, last2));
    }
  }
  return true;
}

}  // namespace TKZ5
