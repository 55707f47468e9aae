#pragma once

// A score side as an engine holds it, for tests: a fake instance, a timeline set up for a mode, a bound
// sequencer, and an NRPN encoder whose events Decode(frame) hands to the sequencer.
//
//   tkz::test::ScoreHarness score(TKZ5::TrackTimeline::kSequenced);
//   score.nrpn.Note(tkz::test::NoteSpec().Key(60).Lyric({"k", "a"}));
//   score.Decode(10);
//   auto points = tkz::test::CurvePoints(score.timeline, 3);

#include <vector>

#include "score/note_sequencer.h"
#include "score/track_timeline.h"
#include "support/fake_synth_instance.h"
#include "support/nrpn_encoder.h"

namespace tkz::test {

// The points of a curve, oldest first.
inline std::vector<TKZ5::ControlPoint> CurvePoints(const TKZ5::TrackTimeline& timeline, int curve) {
  std::vector<TKZ5::ControlPoint> points;
  const TKZ5::ControlCurve* c = timeline.Curve(curve);
  for (int32_t i = 0; c != nullptr && i < c->Count(); ++i) points.push_back(c->At(i));
  return points;
}

struct ScoreHarness {
  ScoreHarness() = default;
  explicit ScoreHarness(TKZ5::TrackTimeline::Mode mode) { SetUpMode(mode); }

  void SetUpMode(TKZ5::TrackTimeline::Mode mode) { SetUpScore(instance, timeline, sequencer, mode); }
  bool Realtime() const { return timeline.realtime != 0; }
  // Decodes what the encoder holds at this frame, then empties the encoder.
  void Decode(int frame) {
    sequencer.DecodeControlEvents(frame, nrpn.List());
    nrpn.Clear();
  }
  // As the renderer does: one decoding step per frame, the encoder's events at the first of them.
  // Returns the next frame.
  int DecodeFrames(int from, int frames) {
    for (int i = 0; i < frames; ++i) Decode(from + i);
    return from + frames;
  }
  std::vector<TKZ5::ControlPoint> Points(int curve) const { return CurvePoints(timeline, curve); }

  FakeSynthInstance instance;
  TKZ5::TrackTimeline timeline;
  TKZ5::NoteSequencer sequencer;
  NrpnEncoder nrpn;
};

}  // namespace tkz::test
