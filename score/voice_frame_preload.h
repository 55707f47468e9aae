#pragma once

// Reading a real-time lyric's unit frames ahead of the notes. When the host hands an engine its lyric
// (a list of `PhonemeEntry`s), `NoteSequencer::PrepareVoiceFrames` binds the voice and reads, from the
// singer's data stream into the caches of the unit parts, the frames of every articulation the lyric
// can need (inside each entry, into and out of silence, and between consecutive entries, the last one
// back to the first) and of the stationary unit of every sonorant phoneme. How much of a part is kept
// is its cache mode, the timeline's second play parameter at the part's first caching:
//
//   mode  articulation part                                  stationary part  samples
//   0     first 3, last 2 frames, span B ends of records 0, 1   frame 0          no
//   1     first 15, last 10 frames, the same span B ends        frame 0          yes (after engine start)
//   2     every frame                                        every frame      yes (after engine start)
//   else  nothing                                            nothing          no
//
//   timeline.SetPhonemeList(entries, count, bank, program);
//   sequencer.PrepareVoiceFrames(bank, program);   // parts it cached are listed in sequencer.unitCache
//
// Guarantees: every frame is read under the engine mutex, which is given back between frames so other
// engines can interleave their reads; a slot that already holds a frame is kept (a second preload
// caches nothing new); span B frames are kept only for parts that have both region records; cached
// samples never come from before the part's first stored sample or past its last one (those read as 0).

#include <cstdint>

namespace TKZ5 {

class CDBSinger;
class CPhoneticDictionary;
class NoteSequencer;

// Head and tail frames an articulation part keeps in cache modes 0 and 1.
inline constexpr int32_t kCacheHeadFrames[2] = {3, 15};
inline constexpr int32_t kCacheTailFrames[2] = {2, 10};

// Caches the articulation unit from `left` to `right` (the unit of `right` under the articulation
// category named `left`). Nothing when the unit or its entry is missing.
void ReadArticulationFrames(NoteSequencer& sequencer, const char* left, const char* right, CDBSinger* singer,
                            const CPhoneticDictionary* dictionary);
// Caches the "normal" stationary unit of `phoneme` (parts of at least the join window).
void ReadStationaryFrames(NoteSequencer& sequencer, const char* phoneme, CDBSinger* singer,
                          const CPhoneticDictionary* dictionary);

}  // namespace TKZ5
