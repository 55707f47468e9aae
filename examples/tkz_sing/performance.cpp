#include "performance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "host_catalogue.h"
#include "nrpn_writer.h"

namespace tkz_sing {

int64_t MsToFrames(int64_t ms) {
  return static_cast<int64_t>(std::llround(static_cast<double>(ms) * 0.001 * kEngineRate / kFrameSamples));
}

Performance::Performance(TKZ5::IEngine* engine, const std::vector<ScoreNote>& notes, PerformanceOptions options,
                         MultiphoneSamples multiphone, VibratoStyleLabels vibratoStyles)
    : engine_(engine),
      options_(options),
      multiphone_(multiphone.Available() ? multiphone : MultiphoneSamples{}),
      vibratoStyles_(vibratoStyles) {
  if (options_.mode == SingMode::kSequenced) {
    ScheduleSequenced(notes);
  } else {
    ScheduleRealtime(notes);
  }
}

template <class Write>
void Performance::At(int64_t frame, Write&& write) {
  NrpnWriter nrpn(&events_);
  write(nrpn);
  eventFrames_.resize(events_.size(), frame);
}

void Performance::VoiceQuality(int64_t frame, const ScoreNote& note, bool sounding) {
  const auto amount = [sounding](int value) -> uint8_t {
    return sounding ? static_cast<uint8_t>(std::clamp(value, 0, 127)) : uint8_t{0};
  };
  // Tension is neutral at 64: the amount spans 64..127.
  const auto tension = [&amount](int value) { return static_cast<uint8_t>(64 + amount(value) / 2); };
  At(frame, [&](NrpnWriter& nrpn) {
    if (note.growl > 0) nrpn.Value('U', 2, '7').Value('U', 3, amount(note.growl));
    if (note.breath > 0) nrpn.Value('U', 2, '1').Value('U', 3, amount(note.breath));
    if (note.tense > 0) {
      nrpn.Value('U', 2, '8').Value('U', 3, tension(note.tense)).Value('U', 2, '2').Value('U', 3, tension(note.tense));
    }
  });
}

void Performance::PitchContour(int64_t frame, bool flat) {
  At(frame, [flat](NrpnWriter& nrpn) { nrpn.Value('U', 2, '5').Value('U', 3, flat ? 0 : 127); });
}

bool Performance::SingsVibrato(const ScoreNote& note) const {
  return options_.mode == SingMode::kSequenced && note.lengthMs >= kVibratoMinNoteMs && !note.multiphone &&
         vibratoStyles_.Label(options_.vibrato) >= 0;
}

void Performance::SortSchedule() {
  // A note's voice quality ends after the next note has started where notes overlap; everything else
  // comes in the order of its frames already. Events of one frame keep their order (a selection before its data).
  std::vector<size_t> order(events_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return eventFrames_[a] < eventFrames_[b]; });
  std::vector<TKZ5::MidiEvent> events;
  std::vector<int64_t> frames;
  events.reserve(order.size());
  frames.reserve(order.size());
  for (size_t i : order) {
    events.push_back(events_[i]);
    frames.push_back(eventFrames_[i]);
  }
  events_ = std::move(events);
  eventFrames_ = std::move(frames);
}

namespace {

// The recorded parts of a multiphone note: the attack on fields 96..99, the release on 112..115 (database
// id and label index as 14-bit words, then the amount and the set-up level in hundredths).
void MultiphoneParts(NrpnWriter& nrpn, const MultiphoneSamples& samples) {
  const auto part = [&nrpn, &samples](uint8_t firstField, int32_t label) {
    if (label < 0) return;
    nrpn.Word(NrpnWriter::kNote, firstField, samples.databaseId)
        .Word(NrpnWriter::kNote, static_cast<uint8_t>(firstField + 1), label)
        .Value(NrpnWriter::kNote, static_cast<uint8_t>(firstField + 2), kMultiphoneAmountPercent)
        .Value(NrpnWriter::kNote, static_cast<uint8_t>(firstField + 3), kMultiphoneLevelPercent);
  };
  part(96, samples.attackLabel);
  part(112, samples.releaseLabel);
}

}  // namespace

void Performance::ScheduleSequenced(const std::vector<ScoreNote>& notes) {
  firstKeptFrame_ = kSequencedLeadFrames;
  At(0, [](NrpnWriter& nrpn) {
    // The voice (bank on letter 0x60, program on "S") and the delay: field 1 carries the delay
    // less 17,920 ms, so 0 asks for the shortest one.
    nrpn.Value(0x60, 2, kVoiceBank).Value('S', 2, kVoiceProgram).Word(NrpnWriter::kNote, 1, 0);
  });
  const MultiphoneSamples& multiphone = multiphone_;
  bool flat = false;  // the engine's default: natural contours
  int64_t previousStart = -1;
  for (const ScoreNote& note : notes) {
    const int64_t start = EventFrame(note.startMs);
    // The engine reads the pitch-contour control at the note's start, which a recorded attack moves up to
    // kOnsetShiftFrames earlier; the previous note has read it by its own start.
    if (note.flat != flat) {
      PitchContour(std::max({int64_t{0}, previousStart + 1, start - kOnsetShiftFrames}), note.flat);
      flat = note.flat;
    }
    previousStart = start;
    // The voice-quality points are delayed like the note message, so they sound at the note's start and
    // end.
    VoiceQuality(start, note, true);
    const bool vibrato = SingsVibrato(note);
    const VibratoStyleLabels& styles = vibratoStyles_;
    const VibratoStyle style = options_.vibrato;
    At(start, [&note, &multiphone, vibrato, &styles, style](NrpnWriter& nrpn) {
      nrpn.Value(NrpnWriter::kNote, 2, static_cast<uint8_t>(note.pitch))
          .Value(NrpnWriter::kNote, 3, kVelocity)
          .Word(NrpnWriter::kNote, 4, note.lengthMs);
      if (note.multiphone) MultiphoneParts(nrpn, multiphone);
      // The vibrato style rides on the second reference (fields 112 and 113: database and label).
      if (vibrato) nrpn.Word(NrpnWriter::kNote, 112, styles.databaseId).Word(NrpnWriter::kNote, 113, styles.Label(style));
      nrpn.Lyric(note.phonemes).Commit();
    });
    if (vibrato) {
      At(EventFrame(note.startMs + kVibratoOnsetMs), [](NrpnWriter& nrpn) {
        nrpn.Value('e', 2, kVibratoDepthValue).Value('d', 2, kVibratoRateValue);
      });
    }
    VoiceQuality(EventFrame(note.startMs + note.lengthMs), note, false);
  }
  SortSchedule();
  totalFrames_ = kSequencedLeadFrames + EventFrame(ScoreEndMs(notes)) + kTailFrames;
}

void Performance::ScheduleRealtime(const std::vector<ScoreNote>& notes) {
  // Nothing sounds before a note-on; the score's time starts kScoreLeadFrames in all the same, so the
  // two modes' outputs share one time axis.
  firstKeptFrame_ = 0;
  // A note message is complete only with a phoneme; the engine sings the syllable of the sequence and
  // ignores this one.
  const std::vector<std::string> placeholder = {"a"};
  const MultiphoneSamples& multiphone = multiphone_;
  for (size_t i = 0; i < notes.size(); ++i) {
    const ScoreNote& note = notes[i];
    TKZ5::PhonemeEntry syllable{};
    syllable.count = static_cast<uint8_t>(note.phonemes.size());
    for (size_t p = 0; p < note.phonemes.size(); ++p) {
      std::memcpy(syllable.phonemes[p], note.phonemes[p].data(), note.phonemes[p].size());
    }
    syllables_.push_back(syllable);

    const auto key = [&](int velocity) {
      return [&note, &placeholder, &multiphone, velocity](NrpnWriter& nrpn) {
        nrpn.Value(NrpnWriter::kNote, 2, static_cast<uint8_t>(note.pitch))
            .Value(NrpnWriter::kNote, 3, static_cast<uint8_t>(velocity))
            .Word(NrpnWriter::kNote, 4, 0);
        if (note.multiphone && velocity > 0) MultiphoneParts(nrpn, multiphone);
        nrpn.Lyric(placeholder).Commit();
      };
    };
    VoiceQuality(EventFrame(note.startMs), note, true);
    At(EventFrame(note.startMs), key(kVelocity));
    const int endMs = note.startMs + note.lengthMs;
    VoiceQuality(EventFrame(endMs), note, false);
    const bool followedWithoutRest = i + 1 < notes.size() && notes[i + 1].startMs <= endMs;
    if (!followedWithoutRest) At(EventFrame(endMs), key(0));
  }
  SortSchedule();
  totalFrames_ = EventFrame(ScoreEndMs(notes)) + kTailFrames;
}

TKZ5::MidiEventList Performance::EventsAt(int64_t frame) const {
  const auto first = std::lower_bound(eventFrames_.begin(), eventFrames_.end(), frame);
  const auto last = std::upper_bound(first, eventFrames_.end(), frame);
  const auto count = static_cast<int32_t>(last - first);
  return TKZ5::MidiEventList{count, count > 0 ? &events_[static_cast<size_t>(first - eventFrames_.begin())] : nullptr};
}

int32_t Performance::Begin(std::string* failure) {
  const auto fail = [failure](const char* call, int32_t status) {
    if (failure != nullptr) *failure = std::string(call) + " returned " + std::to_string(status);
    return status != 0 ? status : -1;
  };
  if (options_.mode == SingMode::kRealtime && syllables_.size() > kMaxRealtimeNotes) {
    if (failure != nullptr) {
      *failure = "real-time mode sings at most " + std::to_string(kMaxRealtimeNotes) + " notes (the engine's phoneme sequence)";
    }
    return -1;
  }
  const int32_t mode = options_.mode == SingMode::kSequenced ? 1 : 2;
  if (int32_t s = engine_->Configure(TKZ5::EngineConfig{options_.outputRate, kFrameSamples, "testvoice", 0, 0, mode, 0});
      s != 0) {
    return fail("Configure", s);
  }
  if (options_.mode == SingMode::kSequenced) {
    // Start position 0: the engine mutes the frames before the first note message can sound. The table
    // would give the period phases of the 34 frames before the audible start; -1 (outside 0..1) leaves
    // the engine's own phases in place.
    static const float kNoPhases[34] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (int32_t s = engine_->SetStartPosition(0, kNoPhases); s != 0) return fail("SetStartPosition", s);
  }
  if (int32_t s = engine_->Start(); s != 0) return fail("Start", s);
  if (options_.mode == SingMode::kRealtime) {
    if (int32_t s = engine_->SetPhonemeSequence(syllables_.data(), static_cast<int32_t>(syllables_.size()),
                                                kVoiceBank, kVoiceProgram);
        s != 0) {
      return fail("SetPhonemeSequence", s);
    }
  }
  frame_ = 0;
  return 0;
}

int32_t Performance::RenderNext(int16_t* block, TKZ5::FrameInfo* info) {
  TKZ5::PcmBuffer out{options_.outputRate == kEngineRate ? kFrameSamples : kMaxFrameSamples, block};
  const TKZ5::MidiEventList events = EventsAt(frame_);
  const int32_t status = info != nullptr ? engine_->RenderWithInfo(events, &out, info) : engine_->Render(events, &out);
  if (status != 0) return status < 0 ? status : -1;
  const bool kept = frame_ >= firstKeptFrame_;
  ++frame_;
  return kept ? out.count : 0;
}

double Performance::KeptSeconds() const {
  return static_cast<double>(std::max<int64_t>(0, frame_ - firstKeptFrame_)) * kFrameSamples / kEngineRate;
}

int32_t Performance::Finish(int16_t* block) {
  if (options_.outputRate == kEngineRate) return 0;
  TKZ5::PcmBuffer out{kMaxFrameSamples, block};
  const int32_t status = engine_->Render(TKZ5::MidiEventList{-1, nullptr}, &out);
  if (status != 0) return status < 0 ? status : -1;
  return out.count;
}

}  // namespace tkz_sing
