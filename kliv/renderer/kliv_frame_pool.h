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
// is made or ends) for the next renderer, so that its first call need not make them.

#include <cstddef>
#include <vector>

namespace NPW {
class CSMSFrame;
}

namespace tkz::kliv {

class OutputFramePool {
 public:
  OutputFramePool() = default;
  ~OutputFramePool();
  OutputFramePool(const OutputFramePool&) = delete;
  OutputFramePool& operator=(const OutputFramePool&) = delete;

  // Makes frames ready until `frames` are, each new one with room for `peaks` peaks and modulation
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

// Whether renderers constructed from now on reuse their consumed output frames (on by default; the
// tests compare the audio of both).
void SetOutputFrameReuse(bool on);
bool OutputFrameReuse();

// Clears a frame to the state of a newly constructed one, keeping the storage of its peak and
// modulation arrays and its feature block (zeroed, outside the mask). False, with the frame
// unchanged, when it holds parts that clearing would have to release.
bool ClearForReuse(NPW::CSMSFrame& frame);

}  // namespace tkz::kliv
