#pragma once

// One engine singing one score, as a host drives it: the calls before the first frame, the events
// each render call carries, and the samples to keep.
//
//   tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, 48000});
//   if (performance.Begin(&failure) != 0) { ... }
//   int16_t block[tkz_sing::kMaxFrameSamples];
//   while (!performance.Done()) {
//     const int32_t kept = performance.RenderNext(block, &info);   // < 0: the engine refused
//     samples.insert(samples.end(), block, block + kept);
//   }
//   performance.Finish(block) ...                                  // the converter's last samples
//
// The score's time 0 lies kScoreLeadFrames frames into the kept samples, in both modes, so a note at
// 0 ms keeps the consonants the engine sings before it.
//
// Sequenced mode: every note goes out as one NRPN note message (letter "P") with the smallest delay a
// message can carry, 17,920 ms, so it starts kSequencedLeadFrames frames after the frame whose events
// carry it; the engine's start position is 0, which mutes the frames before the first message can
// sound, and they are not kept. Real-time mode: the syllables go first as the engine's phoneme
// sequence, then each note is a note-on at its start and a note-off (velocity 0) at its end; a note that
// another one follows without a rest keeps its key down until the next note-on takes over, as a
// player's legato does (a note-off after it would no longer match the sounding note).
//
// A growl note sets the growl amount (letter "U", sub-letter '7') at its start and back to 0 at its end,
// delayed like the notes in the sequenced mode; a breathy note likewise the breathiness (sub-letter
// '1', 0 for none), and a tense note the tension of the voice-quality effect's spectrum and its gain
// (sub-letters '8' and '2', whose data value 64 is neutral: the amount takes them from 64 up to 127,
// and back to 64 at the note's end). These three sound in both modes. A multiphone note's message carries the recorded attack
// and release (the labels given to the constructor) with their amount and set-up level; the
// engine plays them in the sequenced mode only (its real-time planner sings the note plain), and
// without a multiphone database the note sings plain in both modes.
//
// Pitch (sequenced mode): a flat note sets the pitch-contour control (curve 17, letter "U", sub-letter
// '5') to 0 before its message, so the engine sings exactly its pitch and level; a natural note after a
// flat one sets it back to 1 (the engine's default: natural contours). Vibrato (sequenced mode): a note
// of at least kVibratoMinNoteMs carries, as its second multiphone reference, the label of its vibrato
// style in the vibrato-style database, which makes the engine take that style's recorded vibrato from
// the common singer; kVibratoOnsetMs into the note the depth (letter "e", curve 3) and the rate (letter
// "d", curve 4) go to the recorded ones, and the engine fades the vibrato in over 0.35 s. The engine
// turns both curves back to 0 at the next note's start. A multiphone note, whose second reference is
// its recorded release, sings without vibrato. The real-time mode has neither: the engine reads the
// pitch-contour control in the sequenced mode only, and only its sequenced planner takes a style.
//
// Guarantees: the schedule is built in the constructor; Begin, RenderNext and Finish allocate nothing.
// Only include/ is used.

#include <cstdint>
#include <string>
#include <vector>

#include "host_catalogue.h"
#include "score_text.h"
#include "tkz/tkz.h"

namespace tkz_sing {

enum class SingMode { kSequenced = 1, kRealtime = 2 };

inline constexpr int kEngineRate = 44100;
inline constexpr int kFrameSamples = 256;
// The smallest delay a note message carries (17,920 ms) in frames.
inline constexpr int kSequencedLeadFrames = 3087;
// How far into the kept samples the score's time 0 lies. The engine sings a note's consonants up to its
// attack lead time (0.4 s, 68 frames) before the note, and a recorded attack moves a note up to 0.2 s
// (34 frames) earlier still; the output frames overlap by half, so the first unit frame sounds from one
// frame before its own (an "s" at the start of a long consonant run is well above the rounding there);
// before that lies only the silence of the first unit's recording. The notes move later by the lead
// rather than the kept samples earlier: the first kept frame stays the engine's audible start, where
// the output converter's 10-ms chunks begin on a frame (every 441 frames), so at 48,000 and 96,000 Hz
// the kept samples start with the kept frames.
inline constexpr int kAttackLeadFrames = 68;
inline constexpr int kOnsetShiftFrames = 34;
inline constexpr int kWindowSpillFrames = 1;
inline constexpr int kScoreLeadFrames = kAttackLeadFrames + kOnsetShiftFrames + kWindowSpillFrames;  // 0.598 s
// Frames rendered after the score's last note ends, so its release is heard whole.
inline constexpr int kTailFrames = 86;  // about 0.5 s
// The most samples one render call delivers at any output rate.
inline constexpr int kMaxFrameSamples = 1024;
inline constexpr int kVelocity = 100;
// The engine keeps a phoneme sequence of at most 640 syllables (its position wraps after the last), so
// a real-time performance sings at most that many notes.
inline constexpr size_t kMaxRealtimeNotes = 640;
// A multiphone note's amount and set-up level of each recorded part, in percent (50 and 50: the
// recorded attack moves the note's start by the sample's own onset time).
inline constexpr int kMultiphoneAmountPercent = 50;
inline constexpr int kMultiphoneLevelPercent = 50;

// Vibrato: notes at least this long sing it, from this far into the note, at the recorded depth and
// rate (data value 64 of letters "e" and "d": curves 3 and 4 at 1.0).
inline constexpr int kVibratoMinNoteMs = 1000;
inline constexpr int kVibratoOnsetMs = 300;
inline constexpr int kVibratoDepthValue = 64;
inline constexpr int kVibratoRateValue = 64;

// ms x 0.001 x rate / hop rounded half away from zero: the engine's own conversion.
int64_t MsToFrames(int64_t ms);

struct PerformanceOptions {
  SingMode mode = SingMode::kSequenced;
  int32_t outputRate = kEngineRate;  // 44100, 48000 or 96000
  VibratoStyle vibrato = VibratoStyle::kNormal;  // on notes of at least kVibratoMinNoteMs
};

class Performance {
 public:
  // `multiphone`: the labels of the catalogue's multiphone database (none: multiphone notes sing plain);
  // `vibratoStyles`: the labels of its vibrato-style database (none: no note sings vibrato).
  Performance(TKZ5::IEngine* engine, const std::vector<ScoreNote>& notes, PerformanceOptions options,
              MultiphoneSamples multiphone = {}, VibratoStyleLabels vibratoStyles = {});

  // Configure, start position (sequenced), Start and the phoneme sequence (real-time): 0, or the status
  // of the call that failed with its name in *failure (-1 for a real-time score of more than
  // kMaxRealtimeNotes notes, before any call).
  int32_t Begin(std::string* failure);
  // Renders the next engine frame with its events. Returns how many samples it wrote to block (at most
  // kMaxFrameSamples; 0 for a frame of the muted pre-roll), or the engine's negative status. info, when
  // given, receives the frame's information (RenderWithInfo).
  int32_t RenderNext(int16_t* block, TKZ5::FrameInfo* info);
  // After the last frame: the samples the output converter still holds (none at 44,100 Hz), or a
  // negative status.
  int32_t Finish(int16_t* block);

  bool Done() const { return frame_ >= totalFrames_; }
  int64_t Frame() const { return frame_; }
  int64_t TotalFrames() const { return totalFrames_; }
  // The first frame whose samples are kept: kScoreLeadFrames before the score's time 0.
  int64_t FirstKeptFrame() const { return firstKeptFrame_; }
  // The frame whose events carry what happens at the score's time `ms`: the sequenced mode's messages
  // sound kSequencedLeadFrames later, the real-time mode's events at once.
  static int64_t EventFrame(int64_t ms) { return kScoreLeadFrames + MsToFrames(ms); }
  // Whether a note sings vibrato in this performance.
  bool SingsVibrato(const ScoreNote& note) const;
  // Seconds of the output rendered so far: the kept frames (the muted pre-roll of the sequenced mode is
  // none of it), so a host's real-time factor is this over the time it took.
  double KeptSeconds() const;
  SingMode Mode() const { return options_.mode; }
  int32_t OutputRate() const { return options_.outputRate; }

  // The schedule: the events carried by the render call of `frame` (none for most frames).
  TKZ5::MidiEventList EventsAt(int64_t frame) const;
  const std::vector<TKZ5::PhonemeEntry>& Syllables() const { return syllables_; }

 private:
  void ScheduleSequenced(const std::vector<ScoreNote>& notes);
  void ScheduleRealtime(const std::vector<ScoreNote>& notes);
  // Adds the events written by `write` to the call of `frame`, after those already there.
  template <class Write>
  void At(int64_t frame, Write&& write);
  // The voice-quality amounts of a note (growl, breath, tense) from `frame` on; `sounding` false puts
  // them back to none. Nothing for a note without any.
  void VoiceQuality(int64_t frame, const ScoreNote& note, bool sounding);
  // The pitch-contour control from `frame` on (letter "U", sub-letter '5'): flat or natural.
  void PitchContour(int64_t frame, bool flat);
  // Puts the events in the order of their frames, keeping the order within a frame.
  void SortSchedule();

  TKZ5::IEngine* engine_;
  PerformanceOptions options_;
  MultiphoneSamples multiphone_;
  VibratoStyleLabels vibratoStyles_;
  std::vector<TKZ5::MidiEvent> events_;     // in the order of their frames (after SortSchedule)
  std::vector<int64_t> eventFrames_;        // the frame of each event
  std::vector<TKZ5::PhonemeEntry> syllables_;
  int64_t frame_ = 0;
  int64_t totalFrames_ = 0;
  int64_t firstKeptFrame_ = 0;
};

}  // namespace tkz_sing
