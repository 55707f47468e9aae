#pragma once

// The output frames of one renderer kept for reuse. The frame modification pass takes its output
// frames from the pool and the voice driver gives back the frames the synthesis has consumed, so a
// renderer past its first blocks makes its frames without allocating: a frame taken from the pool is
// in the state of a newly constructed one and differs only in the storage it keeps for its peaks,
// modulation arrays and feature block.
//
//   tkz::kliv::OutputFramePool pool;
//   pool.TakeSpare();                      // at construction: an ended renderer's frames, if any
//   pool.Reserve(2048);                    // room for the frames given back
//   NPW::CSMSFrame* frame = pool.Take();   // instead of new NPW::CSMSFrame (a new one when empty)
//   pool.Give(frame);                      // instead of delete frame
//
// One pool belongs to one renderer and is used by one thread at a time. The frames of an ended
// renderer's pool are kept process-wide (a few pools' worth, under a lock taken only when a renderer
// is made or ends) for the next renderer, so that its first call need not make them, until the library
// terminates or unloads (ReleaseSpareFrames).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/worker_thread.h"

namespace NPW {
class CSMSFrame;
class CSMSFrameCollection;
}

namespace tkz::kliv {

class OutputFramePool {
 public:
  OutputFramePool() = default;
  ~OutputFramePool();
  OutputFramePool(const OutputFramePool&) = delete;
  OutputFramePool& operator=(const OutputFramePool&) = delete;

  // Makes frames ready until `frames` are, each (new or kept) with room for `peaks` peaks and modulation
  // entries and with a feature block, and room in the pool for `limit` frames given back. Throws
  // std::bad_alloc.
  void Fill(int frames, int peaks, int limit);
  // Room in the pool for `limit` frames given back. Throws std::bad_alloc.
  void Reserve(int limit);
  // Deletes the frames beyond the first `frames`.
  void Shrink(int frames);
  // Keeps the pool's frames process-wide for a later pool (the pool ends empty), unless as many pools'
  // frames are kept as the store holds; then they stay here.
  void StoreAsSpare();
  // Takes frames a pool stored, when the pool is empty and some are stored.
  void TakeSpare();
  // A frame as a new one; a newly allocated one when the pool is empty.
  NPW::CSMSFrame* Take();
  // Takes a frame back, cleared for its next use. A frame holding parts a new frame would have to
  // allocate differently (curves, resonances, lists), or one beyond the pool's room, is deleted.
  void Give(NPW::CSMSFrame* frame);
  // Frames ready to be taken.
  int Available() const { return static_cast<int>(frames_.size()); }

 private:
  std::vector<NPW::CSMSFrame*> frames_;
};

// Output frames made on the worker thread (platform/worker_thread.h) for the pool of a renderer that
// renders its blocks on a render thread, so that a block takes its frames without allocating: when the
// pool runs low, the worker makes a batch of frames (with room for the harmonics a frame of the unit is
// expected to hold) and, when the voice's output list runs short of room, a larger array for it; the
// render thread takes them in before a later block. A frame that is to hold more harmonics than it has
// room for takes the arrays of one of a few wide frames (room for every harmonic count the unit can
// take), whose own go back to the worker to be widened again. A pool that runs dry, or a frame that finds
// no wide arrays left, waits for the batch under way instead of allocating. Off until Enable: renderers
// made elsewhere make and grow their frames as before.
//
//   stock.Enable(expected, most);                         // off the render thread, once
//   stock.Replenish(pool, region);                        // render thread, before each block
//   if (pool.Available() == 0) stock.Refill(pool, region);   // where a frame is about to be taken
//   stock.Widen(frame, count, pool, region);              // before the frame's peaks are sized
//
// A frame from the stock is in the state of a newly constructed one, as a pooled frame is: the audio is
// the same whichever way a frame came. Used by the renderer's render thread; the worker writes only the
// batch, which the render thread reads only once the worker is done with it.
class OutputFrameStock {
 public:
  // Frames left in the pool below which a batch is asked for, and the frames of a batch; the wide
  // frames kept, and how few left ask for a batch.
  static constexpr int kLow = 64;
  static constexpr int kBatch = 64;
  static constexpr int kWide = 8;
  static constexpr int kWideLow = 4;

  OutputFrameStock() = default;
  // A batch under way is withdrawn (or waited for); what was made and not taken is freed.
  ~OutputFrameStock();
  OutputFrameStock(const OutputFrameStock&) = delete;
  OutputFrameStock& operator=(const OutputFrameStock&) = delete;

  // From now on, batches of frames with room for `expected` peaks and modulation entries, and wide frames
  // with room for `most`. Makes the wide frames (off the render thread). Throws std::bad_alloc.
  void Enable(int expected, int most);
  bool Enabled() const { return enabled_; }
  // Before a frame of the pool is given `peaks` harmonics: one with less room takes a wide frame's
  // arrays (its own to be widened by the worker). A frame holding no peaks or modulation entries (as a
  // frame taken from the pool) keeps its values. False when the stock is off.
  bool Widen(NPW::CSMSFrame& frame, int peaks, OutputFramePool& pool, NPW::CSMSFrameCollection* region);
  // Takes in a batch the worker has made; asks for one when the pool holds fewer than kLow frames or
  // the output list has room for fewer than kBatch more.
  void Replenish(OutputFramePool& pool, NPW::CSMSFrameCollection* region);
  // Takes in the batch under way (asking for one first when none is), waiting for the worker if it is
  // not done. False when the stock is off.
  bool Refill(OutputFramePool& pool, NPW::CSMSFrameCollection* region);

 private:
  static void Make(void* owner);
  void Ask(const NPW::CSMSFrameCollection* region);
  void TakeIn(OutputFramePool& pool, NPW::CSMSFrameCollection* region);

  tkz::platform::WorkerTask task_{&Make, this};
  int peaks_ = 0;
  int widePeaks_ = 0;
  bool enabled_ = false;
  bool asked_ = false;  // a batch was handed to the worker and not yet taken in
  // The wide frames at hand, and those whose arrays a frame took (the render thread's).
  NPW::CSMSFrame* wide_[kWide] = {};
  int wideCount_ = 0;
  NPW::CSMSFrame* narrowed_[kWide] = {};
  int narrowedCount_ = 0;
  // The batch: the request (written before it is handed over) and what the worker made.
  int32_t slotRoom_ = 0;                 // room asked for in the output list (0: none)
  NPW::CSMSFrame* made_[kBatch] = {};
  int madeCount_ = 0;
  NPW::CSMSFrame* widened_[kWide] = {};  // given to widen (the narrowed ones), then the wide ones made
  int widenedCount_ = 0;
  NPW::CSMSFrame** slots_ = nullptr;     // the list's new array
  NPW::CSMSFrame** oldSlots_ = nullptr;  // the list's array it replaced, freed by the next batch
};

// Whether renderers constructed from now on reuse their consumed output frames (on by default; the
// tests compare the audio of both).
void SetOutputFrameReuse(bool on);
bool OutputFrameReuse();

// Clears a frame to the state of a newly constructed one, keeping the storage of its peak and
// modulation arrays and its feature block (zeroed, outside the mask). False, with the frame
// unchanged, when it holds parts that clearing would have to release.
bool ClearForReuse(NPW::CSMSFrame& frame);
// Frees the frames ended renderers' pools left for later renderers (the library's terminate and
// unload: a host that unloads the library keeps none of them).
void ReleaseSpareFrames();

// Gives a frame in the state of a new one room for `peaks` peaks and modulation entries and a feature
// block: the arrays are allocated where smaller, then the frame cleared (the parts stay allocated
// outside the mask). Allocates: never on the render thread.
void MakeRoom(NPW::CSMSFrame& frame, int peaks);

}  // namespace tkz::kliv
