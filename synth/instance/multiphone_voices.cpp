// Multiphone voices: a note's attack or release replaced by a recorded sample that the KLIV engine
// renders. The trigger sets a voice up 0.2 s before it sounds (region, levels, target pitch curve, join
// gain, pitch hand-over between overlapping voices); each frame the engine's own frame is faded around
// the voice and the voice's next hop of audio is fetched; the output block writer mixes that audio in
// and steps the fade states on (1 -> 5 -> 2 there, 2 -> 3 -> 0 here).
//
// Nothing of it allocates on the render thread: a note's samples load on the worker
// (platform/worker_thread.h) in the second before its set-up (a sample not loaded ahead is loaded there
// while the set-up waits), each with its voice and the storage the set-up works in; once both sides are
// set up, the voices' renderers are prepared there (built, bound, their sample frames split, their output
// frames made) before the voices sound; a voice that ends, or a loaded sample no set-up took, is torn down
// there. The render thread calls nothing on a voice's handle while its preparation runs, and waits for a
// load or a preparation only when the frame that needs it comes before the worker is done, so what the
// engine sings never depends on the worker's timing.
//
// Whatever the KLIV engine returns is checked before use: a failing call, an empty or non-finite pitch
// curve or time map discards the voice; non-finite gains and pitch offsets count as 0; a chunk result
// other than 1 never ends a voice.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "platform/engine_lock.h"
#include "platform/forced_unwind.h"
#include "score/track_timeline.h"
#include "sms/frame_layout.h"
#include "synth/parameters/curve_segments.h"
#include "synth/output/output_frame_processor.h"
#include "synth/instance/synth_instance.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/instance/voiced_renderers.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

constexpr double kLookAheadSeconds = 0.2;
constexpr float kLn2 = 0.6931471805599f;
constexpr int32_t kMaxSetUpFrames = 1 << 20;
constexpr uint64_t kEpRSetBits = 0xe00000;
// Times on the frame grid compared across different sums: a voice ends one period after its end time
// whatever the rounding of the two.
constexpr double kGridTolerance = 1e-9;

float CentsOf(float hz) { return hz > 0.0f ? 1200.0f * std::log(hz / 440.0f) / kLn2 : -FLT_MAX; }
float HzOf(float cents) {
  if (!(cents > -FLT_MAX)) return 0.0f;  // -FLT_MAX, below it, or not a number: none
  return 440.0f * std::exp2(cents / 1200.0f);
}
float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }
float Unit(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }
double OnGrid(double x, double period) { return std::trunc(x / period + 0.5) * period; }
// A frame number from a sum that may leave the 32-bit range (frame numbers come from the score).
int32_t Frames(int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); }

int32_t PeakCount(const CSMSFrame& frame) {
  return std::clamp(frame.peakCount, 0, std::min(frame.peakFrequencies.capacity(), frame.peakMagnitudes.capacity()));
}
// The peaks before the first whose frequency is not above 0.
int32_t LeadingPeaks(const CSMSFrame& frame) {
  const int32_t n = PeakCount(frame);
  for (int32_t i = 0; i < n; ++i) {
    if (!(frame.peakFrequencies[i] > 0.0f)) return i;
  }
  return n;
}
void AddToPeaks(CSMSFrame& frame, float gain) {
  const int32_t n = PeakCount(frame);
  for (int32_t i = 0; i < n; ++i) {
    if (frame.peakFrequencies[i] > 0.0f) frame.peakMagnitudes[i] += gain;
  }
}
// The high-pass fade: peaks up to 1000 Hz lowered by up to 25 dB, then every peak raised by 6 dB, by u.
void HighPassFade(CSMSFrame& frame, float u) {
  const int32_t n = PeakCount(frame);
  for (int32_t i = 0; i < n; ++i) {
    const float f = frame.peakFrequencies[i];
    if (f > 1000.0f) break;
    frame.peakMagnitudes[i] -= u * 25.0f * std::min((1000.0f - f) / 1000.0f, 1.0f);
  }
  for (int32_t i = 0; i < n; ++i) frame.peakMagnitudes[i] += u * 6.0f;
}
// An unvoiced frame's complex spectrum scaled by a factor.
void ScaleComplexSpectrum(CSMSFrame& frame, float factor) {
  const int32_t n = std::min({frame.envelopeCount, frame.envelopeMagnitudes.capacity(), frame.envelopePhases.capacity()});
  for (int32_t i = 0; i < n; ++i) {
    frame.envelopeMagnitudes[i] *= factor;
    frame.envelopePhases[i] *= factor;
  }
}
float FrameFundamental(const CSMSFrame& frame) { return HzOf(FramePitchInCents(frame)); }

// How long the worker may leave a teardown (memory given back, nobody waiting) behind the work that is due.
constexpr double kTeardownDueSeconds = 1.0;

// Runs a task of the engine's (`group`) on the worker when the table's functions may run there, else
// here and now. `dueIn`: the seconds before a render call needs it (the worker does first what is due
// first, across engines).
void HandOver(tkz::platform::WorkerTask& task, const KlivEngineCalls* calls, bool urgent, const void* group,
              double dueIn) {
  if (calls != nullptr && calls->offRenderThread != 0) {
    tkz::platform::PostTask(task, urgent, group, dueIn);
  } else {
    tkz::platform::RunTaskHere(task);
  }
}

}  // namespace

// What the walks over the note events decide for one request.
struct SynthInstance::MultiphoneRegion {
  const NoteEvent* event = nullptr;       // E
  const NoteRecord* note = nullptr;       // R
  const NoteEvent* fricativeEvent = nullptr;  // the last event the forward walk remembered
  const NoteEvent* remembered = nullptr;      // the fricative event, E when none
  int32_t start = 0;                      // S
  int32_t end = 0;                        // O
  int32_t silenceVowelStart = -1;
  uint8_t noFadeIn = 0;
  uint8_t silenceEnding = 0;
  uint8_t fricative = 0;
  int32_t lookAhead = 0;  // L
};

struct SynthInstance::MultiphoneSample {
  KlivDatabaseEntry* entry = nullptr;
  int32_t databaseId = -1;
  KlivLabelPath path{};
  const char* name = "";
};

// ---- queries -------------------------------------------------------------------------------------

bool SynthInstance::MultiphoneVoiceActiveAt(double t) const {
  for (const auto& v : multiphone_.voices) {
    if (v->onset <= t && t < v->endTime && v->attack == 0 && t - v->onset > v->LeadTime()) return true;
  }
  return false;
}

bool SynthInstance::MultiphoneVoicePastLead(int32_t frame) const {
  return MultiphoneVoiceActiveAt(static_cast<double>(frame) * framePeriod_);
}

bool SynthInstance::MultiphoneVibratoSuppressed(double t) const {
  for (const auto& v : multiphone_.voices) {
    if (v->vibrato != 0 && v->onset <= t && t <= v->sustainEnd) return true;
  }
  return false;
}

void SynthInstance::ApplyMultiphonePitch(double t, float* f0, uint8_t attackOnly) {
  if (f0 == nullptr) return;
  const double period = framePeriod_;
  for (const auto& v : multiphone_.voices) {
    if (attackOnly != 0 && v->attack == 0) continue;
    if (v->onset <= t && t <= v->sustainEnd && *f0 > 0.0f) {
      const float c = v->pitchCurve.GetValue((t - v->onset) / 1000.0);
      if (c < -6900.0f) {
        *f0 = 0.0f;
        return;
      }
      *f0 = HzOf(c);
    }
    if (v->fadeInStart < t && t < v->onset) {
      const double length = v->fadeInLength * period;
      double w = v->noFadeIn != 0 || !(length > 0.0) ? 1.0 : std::min(1.0, (t - v->fadeInStart) / length);
      if (v->attack != 0 && v->fadeMode > 0) w = 1.0;
      const float c = CentsOf(*f0);
      *f0 = c == -FLT_MAX ? 0.0f : HzOf(static_cast<float>(w) * v->fadeInPitchOffset + c);
    }
    if (v->sustainEnd < t && t < v->endTime) {
      const double length = v->fadeOutLength * period;
      double w = !(length > 0.0) ? 1.0 : std::min(1.0, (v->endTime - t) / length);
      if (v->fadeMode > 0) w = 1.0;
      const float c = CentsOf(*f0);
      *f0 = c == -FLT_MAX ? 0.0f : HzOf(static_cast<float>(w) * v->fadeOutPitchOffset + c);
    }
  }
}

float SynthInstance::ApplyMultiphonePitch(double t, float fundamental) {
  ApplyMultiphonePitch(t, &fundamental, 0);
  return fundamental;
}

void SynthInstance::ComputeEpRPeakFrame(int32_t frame, CSMSFrame& destination) {
  if (timeline_ == nullptr) return;
  FrameSlot* slot = timeline_->FrameSlotAt(frame);
  if (slot == nullptr || slot->event == nullptr) return;
  const VibratoSnapshot saved = SaveVibrato();
  FrameParams params = FrameParamsAt(frame);
  ComputeUnitFrame(frame, destination, *slot, params, true);
  RestoreVibrato(saved);

  SetEpRPeakLevels(destination, halfRate_, transpositionRatio_);
}

void SetEpRPeakLevels(CSMSFrame& destination, float halfRate, float ratio) {
  // Without an EpR model a peak has no level at all (-FLT_MAX), not the floor: the gain measurement
  // must find nothing to match the unit to rather than a near-silent frame.
  const bool model = (destination.mask & kEpRSetBits) != 0;
  const int32_t n = PeakCount(destination);
  int32_t count = n;
  for (int32_t i = 0; i < n; ++i) {
    const float f = destination.peakFrequencies[i];
    if (f > halfRate) {
      // Every peak below half the rate stays (peaks 0 .. i - 1): cutting at i - 1 would drop the
      // highest harmonic in band and leave no valid count when the first peak is already above.
      count = i;
      break;
    }
    if (!model) {
      destination.peakMagnitudes[i] = -FLT_MAX;
      continue;
    }
    float level = -FLT_MAX;
    float phase = 0.0f;
    destination.GetSpectralValue(f, halfRate, &level, &phase, 0, nullptr, 0, 2);
    destination.peakMagnitudes[i] = std::isnan(level) ? -100.0f : std::max(level, -100.0f);
  }
  destination.peakCount = count;
  if (count > 0 && destination.peakFrequencies[0] > 0.0f && ratio > 0.0f && std::isfinite(ratio)) {
    const float raise = std::log(ratio) * 6.0f / kLn2;
    for (int32_t i = 0; i < count; ++i) {
      if (destination.peakMagnitudes[i] != -FLT_MAX) destination.peakMagnitudes[i] += raise;
    }
  }
}

// ---- set-up --------------------------------------------------------------------------------------

int32_t SynthInstance::RenderMultiphoneUnit(int32_t frame, const FrameSlot& /*slot*/, float vibrato) {
  if (frame != frameCounter_ || lookAhead_ == 0 || timeline_ == nullptr || !(framePeriod_ > 0.0)) return 0;
  MultiphoneRegion region;
  region.lookAhead = static_cast<int32_t>(std::floor(kLookAheadSeconds / framePeriod_));
  const int64_t target = int64_t{frame} + region.lookAhead;
  if (target > INT32_MAX) return 0;
  const FrameSlot* ahead = timeline_->FrameSlotAt(static_cast<int32_t>(target));
  if (ahead == nullptr || ahead->event == nullptr || ahead->note == nullptr) return -1;
  const NoteEvent* e = ahead->event;
  const NoteRecord* r = ahead->note;
  // A kind outside 0..3 asks for nothing, like 0.
  const int32_t kind = r->multiphoneKind;
  if (e->leftPhoneme < 0 || kind < 1 || kind > 3 || target != r->start) return 0;
  region.event = e;
  region.note = r;

  CDBSinger* singer = FindSinger(e->bank, e->program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  auto in = [dictionary](int32_t phoneme, const char* group) {
    return dictionary != nullptr && phoneme >= 0 && dictionary->IsInGroup(phoneme, group);
  };
  const int32_t last = e->rightPhoneme >= 0 ? e->rightPhoneme : e->leftPhoneme;
  const bool vowelEnding = in(last, "Vowels");
  const NoteEventRing& events = timeline_->Events();

  // Backward: does the note start out of silence?
  if (r->flag == 0) {
    NoteEventIterator it = timeline_->NoteEventIteratorFor(e);
    const NoteEventIterator oldest = timeline_->NoteEventsREnd();
    const NoteEvent* stop = nullptr;
    for (int32_t guard = events.Count(); guard > 0 && !(it == oldest); --guard, --it) {
      const NoteEvent& ev = *it;
      if (ev.leftPhoneme < 0 || in(ev.leftPhoneme, "Silence") || ev.rightPhoneme >= 0) {
        stop = &ev;
        break;
      }
    }
    if (stop != nullptr && in(stop->leftPhoneme, "Silence")) {
      region.noFadeIn = 1;
      if (in(stop->rightPhoneme, "Vowels")) region.silenceVowelStart = stop->startFrame;
    }
  }

  // Forward: where does the request end?
  int32_t m = e->endFrame;
  {
    NoteEventIterator it = timeline_->NoteEventIteratorFor(e);
    const NoteEventIterator end = timeline_->NoteEventsEnd();
    if (e->endFrame < r->end) ++it;
    const NoteEvent* walked = nullptr;
    bool ranOff = true;
    for (int32_t guard = events.Count(); guard > 0 && !(it == end); --guard, ++it) {
      const NoteEvent& ev = *it;
      walked = &ev;
      const bool silence = ev.leftPhoneme < 0 || in(ev.leftPhoneme, "Silence") || in(ev.rightPhoneme, "Silence");
      m = silence ? std::max(ev.startFrame, Frames(int64_t{ev.endFrame} - 5))
                  : std::min(ev.endFrame, Frames(int64_t{ev.startFrame} + ev.splitPoint + 1));
      if (in(ev.rightPhoneme, "UnvoicedFricatives")) region.fricative = 1;
      if (silence && region.fricative != 0) {
        ranOff = false;
        break;
      }
      if (region.fricative != 0) region.fricativeEvent = &ev;
      if (ev.rightPhoneme >= 0 && !(vowelEnding && !in(ev.leftPhoneme, "Vowels"))) {
        ranOff = false;
        break;
      }
      const FrameSlot* after = timeline_->FrameSlotAt(ev.endFrame);
      if (after != nullptr && after->note != nullptr && after->note != r && after->note->flag != 0) {
        m = ev.endFrame;
        ranOff = false;
        break;
      }
    }
    region.silenceEnding = walked == nullptr || ranOff || walked->leftPhoneme < 0 || in(walked->rightPhoneme, "Silence");
  }
  region.remembered = region.fricativeEvent != nullptr ? region.fricativeEvent : e;
  region.start = r->start;
  region.end = std::min(r->end, m);
  if (region.end < region.start) return 0;

  const size_t before = multiphone_.voices.size();
  if (kind == 2 || kind == 3) SetUpMultiphoneSide(0, region, vibrato);
  if (kind == 1 || kind == 3) SetUpMultiphoneSide(1, region, vibrato);
  // Once both are set up (the release's set-up edits the attack's pitch), the new voices' renderers are
  // prepared off the render thread, in the frames before they sound.
  const double now = frameCounter_ * framePeriod_;
  for (size_t i = before; i < multiphone_.voices.size(); ++i) {
    KlivVoice& voice = *multiphone_.voices[i];
    HandOver(voice.preparation, voice.calls, false, this, std::min(voice.fadeInStart, voice.onset) - now);
  }
  return 0;
}

int32_t SynthInstance::RebuildPitchCurve(KlivVoice& voice, int count, const float* times, const float* pitches,
                                         double shift) {
  CEnvelope& curve = voice.pitchCurve;
  curve.Clear(1);
  curve.Reset();
  bool first = true;
  double firstTime = 0.0;
  int32_t used = 0;
  for (int i = 0; i < count; ++i) {
    double t = static_cast<double>(times[i]) - shift;
    if (i == 0 && std::fabs(t) < 1e-8) t = 0.0;
    if (!(t >= 0.0) || !std::isfinite(t) || !std::isfinite(pitches[i])) continue;
    if (first) firstTime = t;
    first = false;
    curve.SetValue(t / 1000.0, pitches[i]);
    ++used;
  }
  const int32_t n = curve.GetPointCount();
  if (used > 0 && n >= 2) {
    if (firstTime != 0.0) curve.SetValueAt(0, curve.GetValueAt(1));
    curve.SetValueAt(n - 1, curve.GetValueAt(n - 2));
  }
  return used;
}

int32_t SynthInstance::FricativeRegionEnd(const NoteEvent& ev, int32_t limit, int32_t unchanged) {
  const CDBDataPhUPart* part = ev.candidate.part;
  if (ev.positionLimit != 0 || part == nullptr || part->regionRecords.size() != 2) return unchanged;
  CDBSinger* singer = FindSinger(ev.bank, ev.program);
  ChunkStream* stream = singer != nullptr ? singer->GetDataStream() : nullptr;
  if (stream == nullptr) return unchanged;
  // The voice sounds on to the first frame of the part past its lead that has no pitch.
  int32_t found = ev.endFrame;
  tkz::platform::EngineLock lock(mutex_);
  const int64_t first = int64_t{ev.startFrame} + ev.splitPoint;
  for (int64_t j = std::max<int64_t>(first, ev.startFrame); j < ev.endFrame; ++j) {
    const int64_t index = j - ev.startFrame;
    if (index >= part->frameCount) break;
    CSMSFrame& frame = multiphone_.scratchFrame;
    if (!ReadPartFrame(part, static_cast<int32_t>(index), *stream, frame)) break;
    if ((frame.mask & FrameBits::kPitch) == 0 || FramePitchInCents(frame) == -FLT_MAX) {
      found = static_cast<int32_t>(j);
      break;
    }
  }
  return std::min(found, limit);
}

SynthInstance::MultiphoneSample SynthInstance::MultiphoneSampleOf(int side, const NoteEvent& e, const NoteRecord& r) {
  MultiphoneSample sample;
  const MultiphoneRef& part = side == 0 ? r.first : r.second;
  KlivDatabaseEntry* entry = registry_ != nullptr ? registry_->FindKlivDatabase(part.databaseId) : nullptr;
  // A side without a database entry, an opened database or an amount asks for nothing; nor does any
  // side in a library without the engine's audio export (the note keeps the engine's own voice).
  if (entry == nullptr || entry->database == nullptr || !(part.secondScale > 0.0f) ||
      multiphone_.Calls().getAudioChunk == nullptr) {
    return sample;
  }
  sample.entry = entry;
  sample.databaseId = part.databaseId;
  static_assert(sizeof sample.path == sizeof part.label);
  std::memcpy(&sample.path, part.label, sizeof sample.path);
  // The sample of the note's last phoneme, or the label's own.
  const int32_t last = e.rightPhoneme >= 0 ? e.rightPhoneme : e.leftPhoneme;
  sample.name = "multiph";
  if (part.aliasFlag == 0) {
    CDBSinger* singer = FindSinger(e.bank, e.program);
    const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
    const char* phoneme = dictionary != nullptr && last >= 0 && last <= 255 ? dictionary->GetPhoneme(static_cast<uint8_t>(last))
                                                                            : nullptr;
    sample.name = phoneme != nullptr ? phoneme : "";
  }
  return sample;
}

// ---- off the render thread -----------------------------------------------------------------------

void KlivVoice::Prepare(void* owner) {
  KlivVoice& voice = *static_cast<KlivVoice*>(owner);
  if (voice.calls != nullptr && voice.calls->prepareUnit != nullptr && voice.handle != nullptr) {
    voice.calls->prepareUnit(voice.handle);
  }
}

void KlivVoice::Retire(void* owner) {
  KlivVoice* voice = static_cast<KlivVoice*>(owner);
  if (voice->handle != nullptr && voice->calls != nullptr && voice->calls->destroy != nullptr) {
    voice->calls->destroy(voice->handle);
  }
  delete voice;
}

void SampleLoad::Run(void* owner) {
  SampleLoad& load = *static_cast<SampleLoad*>(owner);
  load.voice.reset();
  const KlivEngineCalls& calls = *load.calls;
  std::unique_ptr<KlivVoice> voice;
  try {
    voice = std::make_unique<KlivVoice>();
    voice->calls = load.calls;
    voice->audio = std::make_unique<float[]>(static_cast<size_t>(std::max(load.hop, 1)));
    voice->mix.audio = voice->audio.get();
    // The pitch curve takes a point per frame of the set-up's region.
    voice->pitchCurve.ReservePoints(load.points + 2);
    voice->handle = calls.create != nullptr ? calls.create() : nullptr;
    if (voice->handle == nullptr) return;
    // The load reads the database's file by position through a stream of its own and changes nothing
    // the database holds: loads of other engines (and their render calls) never wait for it.
    const int loaded = calls.loadSample != nullptr
                           ? calls.loadSample(load.database, load.side, load.path, load.name, voice->handle)
                           : 1;
    if (loaded != 0) {
      if (calls.destroy != nullptr) calls.destroy(voice->handle);
      return;
    }
    if (calls.reserveUnit != nullptr) calls.reserveUnit(voice->handle, load.points);
    load.voice = std::move(voice);
  } catch (...) {
    // Memory ran short, or a call failed by throwing: no voice (the note keeps the engine's own), and
    // the handle made for it given back.
    if (voice != nullptr && voice->handle != nullptr && calls.destroy != nullptr) calls.destroy(voice->handle);
    tkz::platform::PassForcedUnwind();
  }
}

bool SampleLoad::Is(int32_t side_, int32_t databaseId_, const KlivLabelPath& path_, const char* name_) const {
  return handedOver != 0 && abandoned == 0 && side == side_ && databaseId == databaseId_ &&
         std::memcmp(&path, &path_, sizeof path) == 0 && std::strcmp(name, name_) == 0;
}

void SynthInstance::HandLoadOver(SampleLoad& load, int side, const MultiphoneSample& sample, int32_t setUpFrame,
                                 bool urgent) {
  load.calls = &multiphone_.Calls();
  load.database = static_cast<KlivDatabase*>(sample.entry->database);
  load.side = side;
  load.databaseId = sample.databaseId;
  load.path = sample.path;
  load.name = sample.name;
  load.hop = mainProcessor_ != nullptr ? mainProcessor_->Hop() : static_cast<int32_t>(hop_);
  load.points = multiphone_.setUpPoints;
  load.setUpFrame = setUpFrame;
  load.handedOver = 1;
  HandOver(load.task, load.calls, urgent, this, setUpFrame >= 0 ? (setUpFrame - frameCounter_) * framePeriod_ : 0.0);
}

std::unique_ptr<KlivVoice> SynthInstance::TakeLoadedVoice(int side, const MultiphoneSample& sample) {
  SampleLoad* found = nullptr;
  for (SampleLoad& load : multiphone_.loads) {
    if (!load.Is(side, sample.databaseId, sample.path, sample.name)) continue;
    // Any load of the same sample serves; the one meant for this frame first.
    if (found == nullptr || load.setUpFrame == frameCounter_) found = &load;
  }
  if (found == nullptr) {
    // Not loaded ahead (the note came too late, or changed): loaded now, the set-up waiting for it.
    for (SampleLoad& load : multiphone_.loads) {
      if (load.handedOver == 0) {
        found = &load;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    HandLoadOver(*found, side, sample, -1, true);
  }
  tkz::platform::AwaitTask(found->task);
  std::unique_ptr<KlivVoice> voice = std::move(found->voice);
  found->handedOver = 0;
  return voice;
}

void SynthInstance::LoadMultiphoneSamplesAhead(int32_t frame) {
  auto& mp = multiphone_;
  // A sample whose set-up frame has passed is taken by no set-up any more (the note changed in between):
  // it is torn down, not held (megabytes) until the engine stops. One still loading is not waited for
  // here: it is torn down in the first frame that finds it done.
  for (SampleLoad& load : mp.loads) {
    if (load.handedOver == 0) continue;
    if (load.abandoned != 0) {
      if (load.task.Done()) ReleaseLoad(load);
    } else if (load.setUpFrame >= 0 && frame > load.setUpFrame) {
      tkz::platform::CancelTask(load.task);
      if (load.task.Done()) {
        ReleaseLoad(load);
      } else {
        load.abandoned = 1;
      }
    }
  }
  if (timeline_ == nullptr || !(framePeriod_ > 0.0)) return;
  const int32_t lookAhead = static_cast<int32_t>(std::floor(kLookAheadSeconds / framePeriod_));
  for (int32_t k = 1; k <= MultiphoneState::kLoadAheadFrames; ++k) {
    // The set-up of a note starting at frame + k + lookAhead happens k frames from now, when that frame
    // looks ahead to it.
    const int64_t setUp = int64_t{frame} + k;
    const int64_t start = setUp + lookAhead;
    if (start > INT32_MAX) continue;
    // A note that starts there first (most frames have none), then whether its set-up frame looks ahead.
    const FrameSlot* slot = timeline_->FrameSlotAt(static_cast<int32_t>(start));
    if (slot == nullptr || slot->event == nullptr || slot->note == nullptr) continue;
    const NoteEvent& e = *slot->event;
    const NoteRecord& r = *slot->note;
    const int32_t kind = r.multiphoneKind;
    if (e.leftPhoneme < 0 || start != r.start || kind <= 0 || !LookAheadAt(static_cast<int32_t>(setUp))) continue;
    for (int side = 0; side < 2; ++side) {
      const bool asks = side == 0 ? (kind == 2 || kind == 3) : (kind == 1 || kind == 3);
      if (!asks) continue;
      const MultiphoneSample sample = MultiphoneSampleOf(side, e, r);
      if (sample.entry == nullptr) continue;
      bool loading = false;
      int free = 0;
      SampleLoad* spare = nullptr;
      for (SampleLoad& load : mp.loads) {
        if (load.handedOver == 0) {
          ++free;
          if (spare == nullptr) spare = &load;
        } else if (load.setUpFrame == setUp && load.Is(side, sample.databaseId, sample.path, sample.name)) {
          loading = true;
        }
      }
      // Two loads stay free for set-ups whose samples were not loaded ahead.
      if (loading || free <= 2) continue;
      HandLoadOver(*spare, side, sample, static_cast<int32_t>(setUp), false);
    }
  }
}

void SynthInstance::ReleaseLoad(SampleLoad& load) {
  // A load not started is taken back; one under way is waited for and its voice torn down.
  tkz::platform::WithdrawTask(load.task);
  RetireVoice(std::move(load.voice));
  load.handedOver = 0;
  load.abandoned = 0;
}

void SynthInstance::ReleaseSamplesLoadedAhead() {
  // The loads not started are taken back first, so that none starts while one under way is waited for.
  for (SampleLoad& load : multiphone_.loads) {
    if (load.handedOver != 0) tkz::platform::CancelTask(load.task);
  }
  for (SampleLoad& load : multiphone_.loads) {
    if (load.handedOver != 0) ReleaseLoad(load);
  }
}

kvrnaHandle* SynthInstance::ReadyHandle(KlivVoice& voice) {
  if (!voice.preparation.Done()) tkz::platform::AwaitTask(voice.preparation);
  return voice.handle;
}

void SynthInstance::RetireVoice(std::unique_ptr<KlivVoice> voice) {
  if (voice == nullptr) return;
  // A preparation not started is taken back without a wait (the worker lets it go before it starts the
  // teardown handed over below); one under way is waited for.
  if (!tkz::platform::CancelTask(voice->preparation)) tkz::platform::WithdrawTask(voice->preparation);
  KlivVoice* retired = voice.release();
  HandOver(retired->teardown, retired->calls, false, this, kTeardownDueSeconds);
}

void SynthInstance::SetUpMultiphoneSide(int side, const MultiphoneRegion& region, float vibrato) {
  const KlivEngineCalls& calls = multiphone_.Calls();
  const NoteRecord& r = *region.note;
  const MultiphoneRef& part = side == 0 ? r.first : r.second;
  const MultiphoneSample sample = MultiphoneSampleOf(side, *region.event, r);
  if (sample.entry == nullptr) return;
  const double period = framePeriod_;

  // The voice with its sample, and what the sample says about itself.
  std::unique_ptr<KlivVoice> voice = TakeLoadedVoice(side, sample);
  if (voice == nullptr) return;
  voice->noFadeIn = region.noFadeIn;
  voice->attack = side == 0 ? 1 : 0;
  voice->setUpFrame = frameCounter_;
  auto discard = [&]() { RetireVoice(std::move(voice)); };
  if (multiphone_.voices.size() >= MultiphoneState::kMostVoices) return discard();
  KlivSampleInfo info{};
  info.attack = 1;
  info.advanceFadeIn = 10;
  info.delayFadeOut = 10;
  if (calls.getSampleInf == nullptr || calls.getSampleInf(&info, voice->handle) != 0) return discard();
  voice->alias = info.nameSubstituted;
  voice->f0Only = info.f0Fallback;
  voice->vibrato = info.vibrato;
  voice->fadeInLength = std::clamp(info.advanceFadeIn, 0, 100);
  voice->fadeOutLength = std::clamp(info.delayFadeOut, 0, 100);
  voice->fadeMode = info.fadeMode > 0 ? 1 : 0;
  voice->highPassFade = info.fadeHPF;
  voice->timbreRegression = Unit(info.fadeReg);
  voice->muteToSilence = info.muteVowelToSilenceArticulation;
  voice->fixedBoundaries = info.forceFadeBoundariesAtVowelsegment;

  // Levels: twice the amount times the sample's own, thinned out above 2400 cents, none above 3600.
  const float a = 2.0f * part.secondScale;
  voice->pitchLevel = Unit(a * info.f0Level);
  voice->timbreLevel = Unit(a * info.timbreLevel);
  voice->excLevel = Unit(a * info.excLevel);
  voice->regLevel = Unit(a * info.regLevel);
  const float notePitch = FrameParamsAt(frameCounter_).noteTargetPitch;
  if (notePitch > 3600.0f) {
    voice->timbreLevel = voice->excLevel = voice->regLevel = 0.0f;
  } else if (notePitch > 2400.0f) {
    const float k = 1.0f - (notePitch - 2400.0f) / 1200.0f;
    voice->timbreLevel *= k;
    voice->excLevel *= k;
    voice->regLevel *= k;
  }

  // The region this side sings.
  int32_t start = region.start;
  int32_t end = region.end;
  if (region.fricative != 0 && region.fricativeEvent != nullptr) end = FricativeRegionEnd(*region.fricativeEvent, r.end, end);
  if (side == 0) {
    if (voice->f0Only != 0) {
      start = r.soundStart;
      if (!multiphone_.voices.empty()) {
        const double grid = std::trunc(multiphone_.voices.back()->sustainEnd / period + 0.5);
        if (grid > start && grid < static_cast<double>(INT32_MAX)) start = static_cast<int32_t>(grid);
      }
    }
    if (voice->noFadeIn != 0 && voice->muteToSilence != 0 && region.silenceVowelStart >= 0) {
      start = region.silenceVowelStart;
    }
  } else {
    if (voice->f0Only != 0) end = r.soundEnd;
    if (region.silenceEnding != 0 && voice->muteToSilence != 0 && region.fricative != 0) {
      end = Frames(int64_t{region.remembered->endFrame} - 1);
    }
  }
  // A region longer than the timeline would read frames the timeline has reused (and would outgrow the
  // storage made for the set-up).
  const int64_t count64 = int64_t{end} - start + 1;
  if (count64 < 1 || count64 > std::min<int64_t>(kMaxSetUpFrames, multiphone_.setUpPoints)) return discard();
  const int32_t n = static_cast<int32_t>(count64);
  const double duration = n * period;

  // The target pitch of every frame of the region, the vibrato looked ahead and put back.
  auto& mp = multiphone_;
  mp.times.resize(static_cast<size_t>(n));
  mp.targets.resize(static_cast<size_t>(n));
  mp.overrides.assign(static_cast<size_t>(n), -FLT_MAX);
  const VibratoSnapshot saved = SaveVibrato();
  const CurveSegmentLookup segments{setup_.segments, setup_.baseFrame};
  const float tuning = setup_.tuning;
  for (int32_t k = 0; k < n; ++k) mp.times[static_cast<size_t>(k)] = static_cast<float>(k * period);
  for (int32_t j = frameCounter_; j <= end; ++j) {
    float offset = vibrato;
    if (j != frameCounter_) {
      offset = 0.0f;
      ComputeVibratoValue(j, FrameParamsAt(j), &offset);
    }
    if (j < start) continue;
    const size_t k = static_cast<size_t>(j - start);
    if (const FrameSlot* slotJ = timeline_->FrameSlotAt(j)) {
      const int64_t segment = segments.Select(j, static_cast<int64_t>(curveSegmentCursor_), *slotJ, frameCounter_);
      if (segment >= 0) mp.overrides[k] = segments.PitchAt(segment, j);
    }
    const float pitch = FrameParamsAt(j).pitch;
    float f = 0.0f;
    if (pitch != -FLT_MAX) {
      const float cents = ControlCurveAt(9, j) + pitch + (voice->vibrato != 0 ? 0.0f : offset);
      f = tuning * std::exp2(cents / 1200.0f);
    }
    if (side == 1) ApplyMultiphonePitch(j * period, &f, 1);
    mp.targets[k] = f > 0.0f && std::isfinite(f) ? 1200.0f * std::log2(f / 440.0f) : -FLT_MAX;
  }
  RestoreVibrato(saved);
  // Frames of the region already rendered (their parameters are gone) hold the first target computed
  // now, so that every entry the engine reads is written.
  if (start < frameCounter_) {
    const int32_t past = std::min(frameCounter_ - start, n);
    const float held = past < n ? mp.targets[static_cast<size_t>(past)] : -FLT_MAX;
    std::fill(mp.targets.begin(), mp.targets.begin() + past, held);
  }
  const float* curve3 = nullptr;
  const float* curve4 = nullptr;
  if (voice->vibrato != 0) {
    mp.curve3.resize(static_cast<size_t>(n));
    mp.curve4.resize(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      mp.curve3[static_cast<size_t>(k)] = ControlCurveAt(3, start + k);
      const float depth = ControlCurveAt(4, start + k);
      mp.curve4[static_cast<size_t>(k)] = depth <= 0.001f ? 0.5f : depth;
    }
    curve3 = mp.curve3.data();
    curve4 = mp.curve4.data();
  }
  if (calls.setconfig == nullptr ||
      calls.setconfig(part.firstScale, voice->pitchLevel, voice->timbreLevel, voice->regLevel, voice->excLevel,
                      static_cast<float>(duration), n, mp.times.data(), mp.targets.data(), mp.overrides.data(), curve3,
                      curve4, voice->handle) != 0) {
    return discard();
  }

  // The sample's pitch curve and time map.
  int m = 0;
  float* times = nullptr;
  float* pitches = nullptr;
  if (calls.getsynf0 == nullptr || calls.getsynf0(&m, &times, &pitches, voice->handle) != 0 || m <= 0 ||
      times == nullptr || pitches == nullptr) {
    return discard();
  }
  if (calls.getTimeMap == nullptr || calls.getTimeMap(voice->timeMap, voice->handle) != 0) return discard();
  for (float b : voice->timeMap) {
    if (!std::isfinite(b) || std::fabs(b) > 1e6f) return discard();
  }
  const int32_t u = start;
  const int32_t v = end;
  const int64_t h = voice->fixedBoundaries != 0 ? 0 : int64_t{u} - r.soundStart;
  const int64_t b = voice->fixedBoundaries != 0 ? 0 : int64_t{r.soundEnd} - v;
  const int64_t p = std::clamp<int64_t>(voice->fadeInLength + h, 0, region.lookAhead);
  int64_t q = std::max<int64_t>(voice->fadeOutLength + b, 0);
  double shift = 0.0;
  voice->noteOffset = static_cast<double>(int64_t{u} - region.start) * period;
  if (side == 0) {
    voice->onset = u * period;
    voice->sustainEnd = OnGrid(voice->onset + voice->timeMap[3], period);
    voice->fadeInStart = static_cast<double>(u - p) * period;
    voice->endTime = voice->sustainEnd;
  } else {
    voice->onset = OnGrid(u * period + duration - voice->timeMap[3], period);
    voice->sustainEnd = OnGrid(u * period + duration, period);
    voice->fadeInStart = voice->onset;
    if (voice->fadeOutLength > 0) {
      NoteEventIterator it = timeline_->NoteEventIteratorFor(region.event);
      const NoteEventIterator stop = timeline_->NoteEventsEnd();
      for (int32_t guard = timeline_->Events().Count(); guard > 0 && !(it == stop); --guard) {
        ++it;
        if (it == stop) break;
        if (it->startFrame == v + q) {
          --q;
          break;
        }
        if (it->startFrame > v + q) break;
      }
    }
    voice->endTime = static_cast<double>(v + q) * period;
    voice->sampleTimeOffset = voice->onset - u * period;
    shift = voice->sampleTimeOffset;
  }
  // A curve without one usable point is no curve.
  if (RebuildPitchCurve(*voice, m, times, pitches, shift) == 0) return discard();

  // Join gain: the engine's frames at the join against the sample's.
  const int64_t w = int64_t{region.end} - region.start + 1;
  mp.workFrames[0].peakCount = 0;
  mp.workFrames[1].peakCount = 0;
  ComputeEpRPeakFrame(Frames(u + std::min<int64_t>(static_cast<int64_t>(static_cast<double>(w) * 0.25), 15)), mp.workFrames[0]);
  ComputeEpRPeakFrame(side == 0 ? u : region.end, mp.workFrames[1]);
  float gain = 0.0f;
  float pitchOffset = 0.0f;
  if (calls.computeGainAndF0 != nullptr) {
    const CSMSFrame& w1 = mp.workFrames[0];
    const CSMSFrame& w2 = mp.workFrames[1];
    calls.computeGainAndF0(PeakCount(w1), w1.peakFrequencies.data(), w1.peakMagnitudes.data(), PeakCount(w2),
                           w2.peakFrequencies.data(), w2.peakMagnitudes.data(), &gain, &pitchOffset, voice->handle);
  }
  if (side == 0) {
    voice->attackGain = Finite(gain);
    voice->fadeInPitchOffset = Finite(pitchOffset);
  } else {
    voice->releaseGain = Finite(gain);
    voice->fadeOutPitchOffset = Finite(pitchOffset);
  }
  // The current frame's unit computed again: the look-ahead frames above replaced the pair frames the
  // transposition of this frame goes on to read.
  if (FrameSlot* current = timeline_->FrameSlotAt(frameCounter_)) {
    const VibratoSnapshot again = SaveVibrato();
    FrameParams params = FrameParamsAt(frameCounter_);
    ComputeUnitFrame(frameCounter_, mp.scratchFrame, *current, params, true);
    RestoreVibrato(again);
  }

  // Overlapping voices sing one pitch: the older hands its overlap over to the new curve.
  KlivVoice& nv = *voice;
  for (const auto& old : mp.voices) {
    if ((nv.onset > old->sustainEnd && old->sustainEnd < nv.sustainEnd) ||
        (nv.onset < old->onset && old->onset > nv.sustainEnd)) {
      continue;
    }
    if (old->attack != 0 && nv.attack == 0) {
      old->releaseGain = old->fadeOutPitchOffset = 0.0f;
      nv.attackGain = nv.fadeInPitchOffset = 0.0f;
    }
    const double from = std::max(nv.onset, old->onset);
    const double to = std::min(nv.sustainEnd, old->sustainEnd);
    if (!(from < to)) continue;
    int om = 0;
    float* ot = nullptr;
    float* op = nullptr;
    kvrnaHandle* oldHandle = ReadyHandle(*old);
    if (calls.getsynf0 == nullptr || calls.getsynf0(&om, &ot, &op, oldHandle) != 0 || om <= 0 || ot == nullptr ||
        op == nullptr) {
      continue;
    }
    mp.newPitches.assign(op, op + om);
    for (int i = 0; i < om; ++i) {
      const double t = ot[i] - old->sampleTimeOffset + old->onset;
      if (from <= t && t <= to) mp.newPitches[static_cast<size_t>(i)] = nv.pitchCurve.GetValue((t - nv.onset) / 1000.0);
    }
    if (calls.modifysynf0 != nullptr) calls.modifysynf0(om, ot, mp.newPitches.data(), oldHandle);
    RebuildPitchCurve(*old, om, ot, mp.newPitches.data(), old->sampleTimeOffset);
  }
  mp.voices.push_back(std::move(voice));
  mp.mixes.reserve(mp.voices.size());

  // A new attack fading in moves the pitch of the voices sounding under its fade.
  const double fadeFrom = nv.fadeInStart;
  const double fadeTo = nv.onset;
  if (nv.attack != 0 && fadeFrom < fadeTo) {
    for (const auto& other : mp.voices) {
      KlivVoice& o = *other;
      if (&o == &nv) continue;
      if ((fadeFrom > o.sustainEnd && o.sustainEnd < fadeTo) || (fadeFrom < o.onset && o.onset > fadeTo) ||
          !(fadeFrom < o.sustainEnd)) {
        continue;
      }
      int om = 0;
      float* ot = nullptr;
      float* op = nullptr;
      kvrnaHandle* otherHandle = ReadyHandle(o);
      if (calls.getsynf0 == nullptr || calls.getsynf0(&om, &ot, &op, otherHandle) != 0 || om <= 0 ||
          ot == nullptr || op == nullptr) {
        continue;
      }
      mp.newPitches.assign(op, op + om);
      for (int i = 0; i < om; ++i) {
        const double t = ot[i] + o.onset;
        if (fadeFrom <= t && t <= fadeTo) {
          float f = HzOf(op[i]);
          ApplyMultiphonePitch(t, &f, 0);
          mp.newPitches[static_cast<size_t>(i)] = f > 0.0f ? CentsOf(f) : -FLT_MAX;
        }
      }
      if (calls.modifysynf0 != nullptr) calls.modifysynf0(om, ot, mp.newPitches.data(), otherHandle);
    }
  }
}

std::span<MultiphoneVoiceMix* const> SynthInstance::MultiphoneMixes() {
  auto& mp = multiphone_;
  mp.mixes.clear();  // capacity kept: reserved as voices are added
  for (const auto& v : mp.voices) {
    v->mix.fadeState = v->fadeState;
    v->mix.level = v->level;
    v->mix.f0Only = v->f0Only;
    v->mix.sounding = v->sounding;
    v->mix.audio = v->audio.get();
    mp.mixes.push_back(&v->mix);
  }
  return {mp.mixes.data(), mp.mixes.size()};
}

void SynthInstance::TakeBackMultiphoneMixes() {
  for (const auto& v : multiphone_.voices) {
    v->fadeState = v->mix.fadeState;
    v->sounding = v->mix.sounding;
  }
}

// ---- per frame -----------------------------------------------------------------------------------

void SynthInstance::DestroyVoice(size_t index) {
  auto& voices = multiphone_.voices;
  if (index >= voices.size()) return;
  std::unique_ptr<KlivVoice> voice = std::move(voices[index]);
  voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(index));
  RetireVoice(std::move(voice));
}

void SynthInstance::PrepareMultiphone() {
  const KlivEngineCalls& calls = multiphone_.Calls();
  if (calls.getAudioChunk == nullptr || registry_ == nullptr) return;
  for (const KlivDatabaseEntry* entry : registry_->GetKlivDatabases()) {
    if (entry != nullptr && entry->database != nullptr) {
      if (calls.prepare != nullptr) calls.prepare();
      // The samples load and the renderers are prepared on the worker thread, started here (a render call
      // never starts a thread).
      if (calls.offRenderThread != 0) tkz::platform::StartWorker();
      return;
    }
  }
}

void SynthInstance::DestroyMultiphoneVoices() {
  // As with the loads: the preparations not started are taken back before any is waited for.
  for (const auto& voice : multiphone_.voices) tkz::platform::CancelTask(voice->preparation);
  while (!multiphone_.voices.empty()) DestroyVoice(multiphone_.voices.size() - 1);
  ReleaseSamplesLoadedAhead();
  multiphone_.mixes.clear();
  // After a stop nothing the engine handed over is still at work (its voices torn down, its loads
  // finished): its teardowns still queued run here, and its task under way is waited for, but not what
  // other engines handed over (a stop or release under the engine mutex would hold their render calls
  // up meanwhile).
  tkz::platform::SettleGroup(this);
}

void SynthInstance::ExpireMultiphoneVoices(int32_t frame) {
  const double period = framePeriod_;
  const double x = frame * period;
  auto& voices = multiphone_.voices;
  for (size_t i = 0; i < voices.size();) {
    KlivVoice& v = *voices[i];
    if (v.fadeState == KlivVoice::kSilent && v.onset <= x && x <= v.sustainEnd) v.fadeState = KlivVoice::kStarting;
    if (x > v.endTime + period + kGridTolerance) {
      DestroyVoice(i);
      continue;
    }
    ++i;
  }
}

void SynthInstance::MixMultiphoneAudio(CSMSFrame& out, const FrameParams& params, float /*dynamics*/,
                                       const VoicedFactors& factors) {
  auto& mp = multiphone_;
  auto& voices = mp.voices;
  if (voices.empty()) return;
  const KlivEngineCalls& calls = mp.Calls();
  const double period = framePeriod_;
  const double t = streamTime_;
  const bool muted = startGate_ != 0 && int64_t{frameCounter_} + 1 < audibleStartFrame_;
  const bool audiblePitch = !(params.noteTargetPitch > 3600.0f);
  float gain = 0.0f;  // the last fade gain of this pass
  bool secondChunk = false;  // whether a voice's second chunk ran in this pass

  for (size_t i = 0; i < voices.size();) {
    KlivVoice& v = *voices[i];
    bool permitted = audiblePitch;
    if (v.fadeState > 0 && muted && (audibleStartFrame_ - 1) * period > v.sustainEnd + period) permitted = false;

    // The engine's frame fading out under an arriving voice.
    if (!muted && v.fadeInStart < t && t <= v.onset) {
      const double length = v.fadeInLength * period;
      float u = length > 0.0 ? static_cast<float>(std::clamp((t - (v.onset - length)) / length, 0.0, 1.0)) : 1.0f;
      gain = 20.0f * std::log10((std::pow(10.0f, -v.attackGain / 20.0f) - 1.0f) * std::sqrt(u) + 1.0f);
      if (!std::isfinite(gain)) gain = -100.0f;  // an attack gain beyond what the formula can take
      AddToPeaks(out, gain);
      if (v.attack != 0) {
        if (v.fadeMode != 0) u = 1.0f;
        if (v.highPassFade != 0) HighPassFade(out, u);
        if (v.timbreRegression > 0.0f && calls.applyTimbreRegression != nullptr && PeakCount(out) > 0) {
          const int32_t n = PeakCount(out);
          int32_t lead = 0;
          while (lead < n && out.peakFrequencies[lead] > 0.0f && out.peakFrequencies[lead] <= halfRate_) ++lead;
          calls.applyTimbreRegression(lead, out.peakFrequencies[0], &out.peakMagnitudes[0], v.timbreRegression * u, 0,
                                      ReadyHandle(v));
        }
      }
    }
    if (v.fadeState == KlivVoice::kFadingOut) v.fadeState = KlivVoice::kSilent;
    if (t >= v.sustainEnd && v.fadeState > 0) v.fadeState = KlivVoice::kFadingOut;
    // The engine's frame coming back as the voice leaves.
    if (!muted && v.sustainEnd <= t && t < v.endTime) {
      float u = 1.0f - static_cast<float>(std::min((t - v.sustainEnd) / (v.endTime - v.sustainEnd), 1.0));
      gain = -v.releaseGain * u;
      AddToPeaks(out, gain);
      if (v.attack == 0) {
        if (v.fadeMode != 0) u = 1.0f;
        if (v.highPassFade != 0) HighPassFade(out, u);
      }
    }
    if (t > v.endTime + period + kGridTolerance) {
      DestroyVoice(i);
      continue;
    }
    if (!permitted || v.fadeState <= 0) {
      ++i;
      continue;
    }

    // The overlapping neighbour: the first in the list, with the overlap of the last one found.
    size_t partner = voices.size();
    double overlap = 0.0;
    for (size_t j = 0; j < voices.size() && j < 100; ++j) {
      if (j == i) continue;
      const double length = std::min(v.sustainEnd, voices[j]->sustainEnd) - std::max(v.onset, voices[j]->onset);
      if (length > 1.5 * period) {
        if (partner == voices.size()) partner = j;
        overlap = length;
      }
    }
    const bool earlier = partner < i;
    const bool later = partner < voices.size() && partner > i;
    kvrnaHandle* partnerHandle = earlier ? ReadyHandle(*voices[partner]) : nullptr;
    kvrnaHandle* handle = ReadyHandle(v);
    const double offsets = earlier ? v.noteOffset + voices[partner]->noteOffset : 0.0;
    const double window = earlier ? overlap : 0.0;
    const uint8_t overlapFlag = later ? 1 : 0;
    v.level = v.excLevel;

    float* magnitudes = PeakCount(out) > 0 ? &out.peakMagnitudes[0] : nullptr;
    const int lead = LeadingPeaks(out);
    const float f0 = FrameFundamental(out);
    float reported = mp.reportedValue;
    float timbre = v.timbreLevel;
    float reg = v.regLevel;
    int result = 1;
    if (calls.getAudioChunk != nullptr) {
      calls.getAudioChunk(lead, f0, magnitudes, &reported, &v.level, &timbre, &reg, v.audio.get(),
                          resonanceTrackLength_, resonanceFrequencies_.data(), resonanceLevels_.data(),
                          factors.formant, factors.slope, factors.brightness, 1, gain, 1.0f,
                          static_cast<float>(overlap), partnerHandle, offsets, 0.0, window, 0, 0, 1, overlapFlag, 1,
                          0, 0, 0.0f, 0.0, handle);
    }
    // The voice-quality envelope pass on a voiced frame with peaks, after each first chunk.
    if (f0 > 0.0f && PeakCount(out) > 0) ShapeVQMEnvelope(frameCounter_, out);

    if (!muted) {
      const int32_t n = PeakCount(out);
      if (mp.workList.size() < static_cast<size_t>(std::max(n, 350))) mp.workList.resize(static_cast<size_t>(std::max(n, 350)));
      bool saved = false;
      const std::vector<float>* weights = render_ != nullptr && !render_->vqmWeights.empty() ? &render_->vqmWeights : nullptr;
      if (weights != nullptr && n > 0) {
        const std::vector<float>& w = *weights;
        const bool equal = std::all_of(w.begin(), w.end(), [&](float x) { return x == w[0]; });
        const int32_t count = static_cast<int32_t>(w.size());
        if (!equal) {
          std::copy(&out.peakMagnitudes[0], &out.peakMagnitudes[0] + n, mp.workList.begin());
          saved = true;
          for (int32_t k = 0; k < n; ++k) {
            const float f = out.peakFrequencies[k];
            if (!(f > 0.0f)) continue;
            const double at = std::floor(f * (count - 1) / halfRate_ + 0.5);
            const size_t index = static_cast<size_t>(std::clamp(at, 0.0, static_cast<double>(count - 1)));
            out.peakMagnitudes[k] += std::max(20.0f * std::log10(w[index]), -200.0f);
          }
        } else if (w[0] != 1.0f) {
          AddToPeaks(out, std::max(20.0f * std::log10(w[0]), -200.0f));
        }
      }
      magnitudes = PeakCount(out) > 0 ? &out.peakMagnitudes[0] : nullptr;
      timbre = v.timbreLevel;
      reg = v.regLevel;
      if (calls.getAudioChunk != nullptr) {
        secondChunk = true;
        result = calls.getAudioChunk(LeadingPeaks(out), f0, magnitudes, &mp.reportedValue, &v.level, &timbre, &reg,
                                     v.audio.get(), resonanceTrackLength_, resonanceFrequencies_.data(),
                                     resonanceLevels_.data(), factors.formant, factors.slope, factors.brightness, 2,
                                     gain, 1.0f, static_cast<float>(overlap), partnerHandle, offsets, 0.0, window, 0,
                                     0, 0, overlapFlag, 1, 0, 0, 0.0f, 0.0, handle);
      } else {
        std::fill(v.audio.get(), v.audio.get() + std::max(mainProcessor_ != nullptr ? mainProcessor_->Hop() : 0, 0), 0.0f);
      }
      if (result == 1 || t >= v.sustainEnd) v.fadeState = KlivVoice::kFadingOut;
      if (saved) std::copy(mp.workList.begin(), mp.workList.begin() + n, &out.peakMagnitudes[0]);
    }

    // Overlap levels: a voice fades in over an earlier neighbour; an attack fades out before a release.
    if (earlier && overlap > 0.0) {
      v.level *= static_cast<float>(std::clamp((t - v.onset) / overlap, 0.0, 1.0));
    } else if (later && v.attack != 0 && voices[partner]->attack == 0) {
      const double o2 = voices[partner]->onset;
      const double q2 = voices[partner]->LeadTime();
      const double ramp = 10.0 * period;
      if (t - o2 >= q2 - ramp) v.level *= static_cast<float>(std::clamp(1.0 - (t - (q2 + o2 - ramp)) / ramp, 0.0, 1.0));
    }
    ++i;
  }
  // Once more after the list, unless a second chunk ran.
  if (!muted && !secondChunk && FrameFundamental(out) > 0.0f && PeakCount(out) > 0) {
    ShapeVQMEnvelope(frameCounter_, out);
  }
}

void SynthInstance::DuckUnderMultiphoneVoices(CSMSFrame& out, float time) {
  const double t = time;
  for (const auto& v : multiphone_.voices) {
    float factor = 1.0f;
    if (v->fadeInStart < t && t <= v->onset) {
      const double m = std::min(1.0, (t - v->fadeInStart) / (v->onset - v->fadeInStart));
      factor = 1.0f + (std::pow(10.0f, -v->attackGain / 20.0f) - 1.0f) * static_cast<float>(m * m);
    }
    if (v->sustainEnd <= t && t < v->endTime) {
      const double o = std::min(1.0, (t - v->sustainEnd) / (v->endTime - v->sustainEnd));
      factor *= std::pow(10.0f, -v->releaseGain * static_cast<float>(1.0 - o) / 20.0f);
    }
    if (factor != 1.0f && std::isfinite(factor)) ScaleComplexSpectrum(out, factor);
  }
}

}  // namespace TKZ5
