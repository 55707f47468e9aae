#include "kliv/renderer/kliv_frame_pool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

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
// Made on first use and kept until the process ends (its frames stay reachable).
SpareStore& Spares() {
  static SpareStore* const store = new SpareStore;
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

void OutputFramePool::Fill(int frames, int peaks, int limit) {
  frames_.reserve(static_cast<size_t>(limit > frames ? limit : frames));
  for (int i = Available(); i < frames; ++i) {
    auto* frame = new NPW::CSMSFrame;
    frames_.push_back(frame);
    // Storage for the arrays, then the frame cleared: the parts stay allocated outside the mask.
    frame->AllocatePeaks(peaks, NPW::FrameBits::Peaks);
    frame->AllocateEnvelope(peaks, NPW::FrameBits::EnvelopeArrays, 0);
    frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    ClearForReuse(*frame);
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

}  // namespace tkz::kliv
