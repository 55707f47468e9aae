#include "kliv/renderer/kliv_frame_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_collection.h"
#include "sms/frame_list.h"

namespace tkz::kliv {

namespace {

// The parts a cleared frame may keep: the peak and modulation arrays and the feature block.
bool HoldsOnlyReusableParts(const NPW::CSMSFrame& f) {
  if (f.peakEnvelopeCurve != nullptr || f.envelopeCurve != nullptr || f.rangeCurve != nullptr ||
      f.landmarkCurve != nullptr || f.block52 || f.modelBlockA || f.modelBlockB || f.modelBlockC ||
      f.featureClasses || f.valuePairBlock || f.residual || f.auxiliary || f.vqLabels || f.valueListA ||
      f.valuePairFirst || f.valuePairSecond || f.valueListB) {
    return false;
  }
  for (const NPW::EpRSet& set : f.sets) {
    if (set.residualEnvelope != nullptr) return false;
    for (const NPW::CResonance* r : set.list) {
      if (r != nullptr) return false;
    }
    for (const NPW::CResonance* r : set.epR) {
      if (r != nullptr) return false;
    }
  }
  return true;
}

std::atomic<bool> frameReuse{true};

// The frames of ended renderers' pools, at most kStoredPools pools' worth (room made once, so storing
// and taking move vectors only).
constexpr size_t kStoredPools = 4;
struct SpareStore {
  SpareStore() { pools.reserve(kStoredPools); }
  std::mutex lock;
  std::vector<std::vector<NPW::CSMSFrame*>> pools;
};
// Made on first use and never destroyed: a renderer ended by a static object's destructor at unload
// still stores its frames (ReleaseSpareFrames frees the frames, at terminate and unload). `madeStore`
// tells the release whether there is a store at all, so that a load of the library that never stored a
// frame makes none just to empty it at its unload (unreachable once the library's image is unmapped).
std::atomic<SpareStore*> madeStore{nullptr};
SpareStore& Spares() {
  static SpareStore* const store = [] {
    auto* made = new SpareStore;
    madeStore.store(made, std::memory_order_release);
    return made;
  }();
  return *store;
}

// A frame as constructed, built once per process and only read (the values a cleared frame takes).
// Kept until the process ends like the store: a renderer ended by a static object's destructor at
// exit still clears its frames against it.
const NPW::CSMSFrame& NewFrame() {
  static const NPW::CSMSFrame* const frame = new NPW::CSMSFrame;
  return *frame;
}

}  // namespace

void SetOutputFrameReuse(bool on) { frameReuse.store(on, std::memory_order_relaxed); }
bool OutputFrameReuse() { return frameReuse.load(std::memory_order_relaxed); }

bool ClearForReuse(NPW::CSMSFrame& f) {
  if (!HoldsOnlyReusableParts(f)) return false;
  const NPW::CSMSFrame& fresh = NewFrame();
  // The harmonic envelope is the frame's own and made afresh by whoever attaches one.
  delete f.harmonicEnvelope;
  f.harmonicEnvelope = nullptr;
  f.peakLevelCorrections.clear();
  // A feature block outside the mask is never read; it is zeroed so that one taken into the mask again
  // without being cleared reads as a new one.
  if (f.featureBlock) *f.featureBlock = NPW::FeatureBlockRecord{};
  f.index = fresh.index;
  f.time = fresh.time;
  f.mask = fresh.mask;
  // With the counts at 0 the next allocation of either group fills what it uses, as in a new frame.
  f.peakCount = fresh.peakCount;
  f.envelopeCount = fresh.envelopeCount;
  f.residualCount = fresh.residualCount;
  f.pitch = fresh.pitch;
  f.extraValue = fresh.extraValue;
  f.peakMagnitudeOffset = fresh.peakMagnitudeOffset;
  f.envelopeMagnitudeOffset = fresh.envelopeMagnitudeOffset;
  f.residualScale = fresh.residualScale;
  f.auxiliaryCount = fresh.auxiliaryCount;
  f.vqLabelCount = fresh.vqLabelCount;
  f.windowType = fresh.windowType;
  f.windowLength = fresh.windowLength;
  for (int s = 0; s < NPW::kEpRSets; ++s) {
    NPW::EpRSet& set = f.sets[s];
    set.listCount = fresh.sets[s].listCount;
    set.gain = fresh.sets[s].gain;
    set.slopeDepth = fresh.sets[s].slopeDepth;
    set.slope = fresh.sets[s].slope;
    set.epRCount = fresh.sets[s].epRCount;
  }
  f.valueListACount = fresh.valueListACount;
  f.valuePairCount = fresh.valuePairCount;
  f.valuePairValue1 = fresh.valuePairValue1;
  f.valuePairValue2 = fresh.valuePairValue2;
  f.valueListBCount = fresh.valueListBCount;
  f.warpRegionEnd = fresh.warpRegionEnd;
  return true;
}

OutputFramePool::~OutputFramePool() {
  for (NPW::CSMSFrame* frame : frames_) delete frame;
}

void MakeRoom(NPW::CSMSFrame& frame, int peaks) {
  if (frame.peakFrequencies.capacity() < peaks || frame.peakMagnitudes.capacity() < peaks ||
      frame.peakPhases.capacity() < peaks) {
    frame.AllocatePeaks(peaks, NPW::FrameBits::Peaks);
  }
  if (frame.envelopeMagnitudes.capacity() < peaks || frame.envelopePhases.capacity() < peaks) {
    frame.AllocateEnvelope(peaks, NPW::FrameBits::EnvelopeArrays, 0);
  }
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  ClearForReuse(frame);
}

void OutputFramePool::Fill(int frames, int peaks, int limit) {
  frames_.reserve(static_cast<size_t>(limit > frames ? limit : frames));
  for (NPW::CSMSFrame* frame : frames_) MakeRoom(*frame, peaks);
  for (int i = Available(); i < frames; ++i) {
    auto* frame = new NPW::CSMSFrame;
    frames_.push_back(frame);
    MakeRoom(*frame, peaks);
  }
}

void OutputFramePool::Reserve(int limit) {
  if (limit > 0) frames_.reserve(static_cast<size_t>(limit));
}

void OutputFramePool::Shrink(int frames) {
  while (Available() > frames && Available() > 0) {
    delete frames_.back();
    frames_.pop_back();
  }
}

void OutputFramePool::StoreAsSpare() {
  if (frames_.empty()) return;
  SpareStore& store = Spares();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.pools.size() < kStoredPools) store.pools.push_back(std::exchange(frames_, {}));
}

void ReleaseSpareFrames() {
  SpareStore* const made = madeStore.load(std::memory_order_acquire);
  if (made == nullptr) return;  // no renderer has stored frames
  SpareStore& store = *made;
  std::lock_guard<std::mutex> guard(store.lock);
  for (const std::vector<NPW::CSMSFrame*>& pool : store.pools) {
    for (NPW::CSMSFrame* frame : pool) delete frame;
  }
  store.pools.clear();  // the room made for the pools stays
}

void OutputFramePool::TakeSpare() {
  if (!frames_.empty()) return;
  SpareStore& store = Spares();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.pools.empty()) return;
  frames_ = std::move(store.pools.back());
  store.pools.pop_back();
}

NPW::CSMSFrame* OutputFramePool::Take() {
  if (frames_.empty()) return new NPW::CSMSFrame;
  NPW::CSMSFrame* frame = frames_.back();
  frames_.pop_back();
  return frame;
}

void OutputFramePool::Give(NPW::CSMSFrame* frame) {
  if (frame == nullptr) return;
  if (frames_.size() < frames_.capacity() && ClearForReuse(*frame)) {
    frames_.push_back(frame);
  } else {
    delete frame;
  }
}

OutputFrameStock::~OutputFrameStock() {
  tkz::platform::WithdrawTask(task_);
  for (int i = 0; i < madeCount_; ++i) delete made_[i];
  for (int i = 0; i < widenedCount_; ++i) delete widened_[i];
  for (int i = 0; i < wideCount_; ++i) delete wide_[i];
  for (int i = 0; i < narrowedCount_; ++i) delete narrowed_[i];
  std::free(slots_);
  std::free(oldSlots_);
}

void OutputFrameStock::Enable(int expected, int most) {
  peaks_ = expected;
  widePeaks_ = most;
  while (wideCount_ < kWide) {
    auto* frame = new NPW::CSMSFrame;
    wide_[wideCount_++] = frame;
    MakeRoom(*frame, widePeaks_);
  }
  enabled_ = true;
}

void OutputFrameStock::Make(void* owner) {
  auto& stock = *static_cast<OutputFrameStock*>(owner);
  std::free(stock.oldSlots_);
  stock.oldSlots_ = nullptr;
  try {
    if (stock.slotRoom_ > 0 && stock.slots_ == nullptr) {
      stock.slots_ = static_cast<NPW::CSMSFrame**>(
          tkz::sms::SlotAllocator(static_cast<size_t>(stock.slotRoom_), sizeof(NPW::CSMSFrame*)));
    }
    // The narrowed frames widened again.
    for (int i = 0; i < stock.widenedCount_; ++i) MakeRoom(*stock.widened_[i], stock.widePeaks_);
    while (stock.madeCount_ < kBatch) {
      auto* frame = new NPW::CSMSFrame;
      stock.made_[stock.madeCount_++] = frame;
      MakeRoom(*frame, stock.peaks_);
    }
  } catch (const std::bad_alloc&) {
    // Memory ran short: the batch holds what was made (a dry pool then makes its frames itself).
  }
}

void OutputFrameStock::Ask(const NPW::CSMSFrameCollection* region) {
  const bool shortOfRoom = region != nullptr && region->Capacity() - region->FrameCount() < kBatch;
  slotRoom_ = shortOfRoom ? region->Capacity() + NPW::CSMSFrameCollection::kAppendBlock : 0;
  // The frames whose arrays a frame took go with the batch, to be widened again.
  widenedCount_ = narrowedCount_;
  for (int i = 0; i < narrowedCount_; ++i) widened_[i] = narrowed_[i];
  narrowedCount_ = 0;
  asked_ = true;
  tkz::platform::PostTask(task_, true);
}

void OutputFrameStock::TakeIn(OutputFramePool& pool, NPW::CSMSFrameCollection* region) {
  for (int i = 0; i < madeCount_; ++i) pool.Give(made_[i]);
  madeCount_ = 0;
  for (int i = 0; i < widenedCount_; ++i) wide_[wideCount_++] = widened_[i];
  widenedCount_ = 0;
  if (slots_ != nullptr) {
    NPW::CSMSFrame** previous = nullptr;
    if (region != nullptr && region->TakeSlots(slots_, slotRoom_, &previous)) {
      oldSlots_ = previous;
    } else {
      oldSlots_ = slots_;  // the list outgrew it meanwhile: freed by the next batch
    }
    slots_ = nullptr;
  }
  slotRoom_ = 0;
  asked_ = false;
}

void OutputFrameStock::Replenish(OutputFramePool& pool, NPW::CSMSFrameCollection* region) {
  if (!enabled_) return;
  if (asked_ && task_.Done()) TakeIn(pool, region);
  const bool shortOfRoom = region != nullptr && region->Capacity() - region->FrameCount() < kBatch;
  if (!asked_ && (pool.Available() < kLow || shortOfRoom || wideCount_ < kWideLow)) Ask(region);
}

bool OutputFrameStock::Widen(NPW::CSMSFrame& frame, int peaks, OutputFramePool& pool,
                             NPW::CSMSFrameCollection* region) {
  if (!enabled_) return false;
  const int room = std::min({frame.peakFrequencies.capacity(), frame.peakMagnitudes.capacity(),
                             frame.peakPhases.capacity(), frame.envelopeMagnitudes.capacity(),
                             frame.envelopePhases.capacity()});
  if (peaks <= room || frame.peakCount > 0 || frame.envelopeCount > 0) return true;
  // None at hand: the batch under way brings back what it widened, or one is asked for with them.
  for (int attempt = 0; attempt < 2 && wideCount_ == 0; ++attempt) Refill(pool, region);
  if (wideCount_ == 0) return true;  // memory ran short on the worker: the frame grows itself
  NPW::CSMSFrame* wide = wide_[--wideCount_];
  frame.peakFrequencies.Swap(wide->peakFrequencies);
  frame.peakMagnitudes.Swap(wide->peakMagnitudes);
  frame.peakPhases.Swap(wide->peakPhases);
  frame.envelopeMagnitudes.Swap(wide->envelopeMagnitudes);
  frame.envelopePhases.Swap(wide->envelopePhases);
  narrowed_[narrowedCount_++] = wide;
  return true;
}

bool OutputFrameStock::Refill(OutputFramePool& pool, NPW::CSMSFrameCollection* region) {
  if (!enabled_) return false;
  if (!asked_) Ask(region);
  tkz::platform::AwaitTask(task_);
  TakeIn(pool, region);
  return true;
}

}  // namespace tkz::kliv
