#pragma once

// Hand-built pieces of a note plan for the timing and selection tests: unit parts with chosen region
// records, a stationary array with parts of chosen lengths, and a plan whose segments name phonemes
// and carry candidates of those parts.
//
//   PlanParts parts;
//   CDBDataPhUPart* p = parts.Add({{0, 10, 2, 8}, {10, 20, 12, 18}});   // one pair: two regions
//   NoteSegments plan = MakePlan({{"Sil", "k"}, {"k", "a"}}, {Candidate(p, 0, 1), Candidate(p, 0, 1)});

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "score/note_message.h"
#include "voicedb/articulation_index.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace tkz::test {

struct PlanParts {
  TKZ5::CDBDataPhUPart* Add(std::vector<TKZ5::UnitRegionRecord> regions, float key = 0.0f, float dynamics = 0.6f,
                            float priority = 90.0f) {
    parts.emplace_back(TKZ5::CDBVoice::CreatePart(TKZ5::CDBVoice::kArticulation));
    TKZ5::CDBDataPhUPart* part = parts.back().get();
    part->regionRecords = std::move(regions);
    part->keyPitch = key;
    part->dynamics = dynamics;
    part->priority = priority;
    int32_t frames = 0;
    for (const auto& r : part->regionRecords) frames = std::max(frames, r.endFrame);
    part->frameCount = frames;
    return part;
  }
  std::vector<std::unique_ptr<TKZ5::CDBDataPhUPart>> parts;
};

inline TKZ5::UnitCandidate Candidate(TKZ5::CDBDataPhUPart* part, int32_t pairIndex, int32_t pairCount,
                                     std::vector<std::string> phonemes = {}) {
  TKZ5::UnitCandidate c;
  c.part = part;
  c.pairIndex = pairIndex;
  c.pairCount = pairCount;
  c.unitPhonemes = std::move(phonemes);
  if (pairIndex >= 0 && pairIndex + 1 < static_cast<int32_t>(c.unitPhonemes.size())) {
    c.leftPhoneme = c.unitPhonemes[pairIndex];
    c.rightPhoneme = c.unitPhonemes[pairIndex + 1];
  }
  return c;
}

inline void SetPlan(TKZ5::NoteSegments& plan, const std::vector<std::pair<const char*, const char*>>& names,
                    const std::vector<TKZ5::UnitCandidate>& candidates = {}) {
  plan.segmentCount = static_cast<int32_t>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::strncpy(plan.left[i], names[i].first, TKZ5::NoteSegments::kNameBytes - 1);
    std::strncpy(plan.right[i], names[i].second, TKZ5::NoteSegments::kNameBytes - 1);
    if (i < candidates.size()) plan.candidate[i] = candidates[i];
  }
}

}  // namespace tkz::test
