// The frame modification pass: preparation of the analysed source frames (dip filling, or the split of
// pitch and harmonic magnitudes into slow and fast parts), the time bookkeeping of the pitch-synchronous
// output frames, and the choice of the lag frames whose fast modulation the output frames carry.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"

using namespace tkz::kliv;

namespace {

using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

// Output frames one call may make at most; the next call goes on from there. Normal material makes a
// few per call (one per output period up to the look-ahead, and a hop is at least one sample, so a
// block's worth is at most 256); the cap keeps a read time that does not advance (a time map or a
// stretch factor at or below 0) from making frames without end within one call.
constexpr int kMaxOutputFramesPerCall = 256;
// Output frames waiting for the synthesis pass (which takes one per pass) at most: frames are made
// only as far ahead of the synthesis as this, so the output region cannot grow without bound when the
// read time does not advance. Normal material keeps a few dozen waiting.
constexpr int kMaxWaitingOutputFrames = 512;

bool HasPeaks(const CSMSFrame* f) { return f != nullptr && f->peakCount > 0 && f->Has(Bits::PeakMagnitudes); }
bool Voiced(const CSMSFrame* f) { return f != nullptr && IsVoicedFrame(*f); }
bool HasFeatures(const CSMSFrame* f) { return f != nullptr && f->Has(Bits::FeatureBlock) && f->featureBlock; }
float Feature(const CSMSFrame* f, int k) { return f != nullptr ? FeatureValue(*f, k) : 0.0f; }
void SetFeature(CSMSFrame& f, int k, float value) {
  EnsureFeatureBlock(f, 0);
  f.featureBlock->Word(k) = value;
}
float Cents(const CSMSFrame* f) { return f->GetPitchCents(); }

}  // namespace

int KLIVRenderer::ModifyFrames(int voice) {
  if (voice < 0 || voice >= voiceCount || analysedRegion == nullptr) return 0;
  VoiceState& st = voices[static_cast<size_t>(voice)];
  VoiceSettings& s = settings[static_cast<size_t>(voice)];
  NPW::CSMSRegion& region = *analysedRegion;
  const int N = decompositionWidth;

  // 1, 2. look-ahead and source preparation
  int L = N > 0 ? 2 : 5;
  if (N < 1) {
    FillSourceDips(voice, L);
  } else {
    DecomposeSourceFrames(voice, L);
    L += 2 * N;
  }
  const bool attached = outputPair != nullptr;
  const int count = region.FrameCount();
  // 3. end of the sample with the decomposition's look-ahead: the last frames that can be decomposed
  // carry the voice on until the read time reaches the end of the analysed frames. (Held without that
  // limit, the voice would repeat them for ever and the unit would never end.)
  const double lastTime = count > 0 ? region.FrameAt(count - 1)->time : 0.0;
  auto holdingEnd = [&] {
    return N > 0 && attached && readyIndex == count && st.readTime / sampleRate < lastTime;
  };
  if (holdingEnd() && st.sourcePosition > readyIndex - L) st.sourcePosition -= 1;

  // 4. output frames
  for (int made = 0; st.sourcePosition <= readyIndex - L && made < kMaxOutputFramesPerCall;) {
    if (st.outputRegion != nullptr &&
        st.outputRegion->FrameCount() - std::max(synthesis[static_cast<size_t>(voice)].frameIndex, 0) >=
            kMaxWaitingOutputFrames) {
      break;
    }
    const int p = st.sourcePosition;
    if (p < 0 || p >= count) break;
    CSMSFrame* C = region.FrameAt(p);
    if (!HasPeaks(C)) break;
    // skip ahead to the frame at the read time
    if (p < count - 1) {
      const CSMSFrame* next = region.FrameAt(p + 1);
      if (next->time < st.readTime / sampleRate) {
        const bool keep = (Voiced(next) && !Voiced(C) && st.previousSourcePosition < p) ||
                          (holdingEnd() && readyIndex - L < p + 1);
        if (!keep) {
          ++st.sourcePosition;
          continue;
        }
      }
    }
    OutputFrameStep step;
    step.current = C;
    step.holdLength = holdLength;
    SelectLagFrames(voice, step);
    PrepareOutputPitch(voice, step);

    // A frame from the pool (which a renderer with a stock waits to have refilled rather than allocate).
    if (framePool.Available() == 0) frameStock.Refill(framePool, st.outputRegion);
    CSMSFrame* O = framePool.Take();
    step.output = O;
    O->time = st.writeTime / sampleRate;
    NPW::CSMSRegion* out = st.outputRegion;
    CSMSFrame* P = out != nullptr && out->FrameCount() > 0 ? out->FrameAt(out->FrameCount() - 1) : nullptr;
    // repeat step: one period of the last output frame's pitch
    if (Voiced(C) && p == st.previousSourcePosition && P != nullptr && FramePitchHz(*P) > 0.0f) {
      const double written = sampleRate * P->time + sampleRate / FramePitchHz(*P);
      st.readTime += (written - st.writeTime) / s.stretchFactor;
      st.writeTime = written;
      O->time = written / sampleRate;
    }
    auto moveSeam = [&](double shift) {
      P->time += shift;
      O->time += shift;
      st.writeTime += sampleRate * shift;
      st.readTime += sampleRate * shift / s.stretchFactor;
    };
    // seam alignment: the seam falls at the caller's fraction of the way between two output frames, or
    // on the partner's frame near it
    if (partner == nullptr) {
      if (Voiced(C) && P != nullptr && seamTime >= 0.0 && P->time < seamTime && seamTime <= O->time) {
        const double t0 = P->time;
        const double d = O->time - t0;
        // The caller's fraction of the way between the two frames (one from outside 0 .. 1 would move
        // the frames anywhere, far before the first output frame or beyond the sample).
        const double f = seamFraction != nullptr ? std::clamp(static_cast<double>(*seamFraction), 0.0, 1.0) : 0.0;
        moveSeam(-(f - (seamTime - t0) / d) * d);
      }
    } else if (Voiced(C) && P != nullptr && P->time <= partnerWindowEnd && P->time < seamTime &&
               seamTime <= O->time && !partner->voices.empty() && partner->voices[0].outputRegion != nullptr) {
      const NPW::CSMSRegion& theirs = *partner->voices[0].outputRegion;
      const double reach = P->time + 0.25 * (O->time - P->time);
      for (int q = 0; q < theirs.FrameCount(); ++q) {
        const CSMSFrame* Q = theirs.FrameAt(q);
        if (!Voiced(Q) || !(Q->time + partnerOffset > reach)) continue;
        double shift = Q->time + partnerOffset - O->time;
        const float difference = Feature(C, 6) - Feature(Q, 6);
        if (difference > 15.0f) shift *= 1.0 - std::min(1.0f, (difference - 15.0f) / 10.0f);
        moveSeam(shift);
        break;
      }
    }
    // interpolation weight towards the next frame; a voiced frame close to an unvoiced successor ends
    step.next = p + 1 < count ? region.FrameAt(p + 1) : nullptr;
    ComputeInterpolationWeight(voice, step);
    const CSMSFrame* X = step.next;
    if (Voiced(C) && X != nullptr && !Voiced(X) && X->time != C->time &&
        (st.readTime / sampleRate - C->time) / (X->time - C->time) > 0.75) {
      ++st.sourcePosition;
      framePool.Give(O);
      continue;
    }
    SetOutputPitch(voice, step);
    FillOutputHarmonics(voice, step);
    SetOutputPhases(voice, step);
    // voicing and the hop of the frame
    double H = 0.0;
    if (Voiced(C) && Voiced(O)) {
      if (O->peakCount > 1 && O->Has(Bits::PeakFrequencies) && O->peakFrequencies[1] > 0.0f) {
        O->pitch = NPW::HzToCents(O->peakFrequencies[1]);
        O->mask |= Bits::Pitch | Bits::PitchInCents;
      }
      H = sampleRate / FramePitchHz(*O);
    } else {
      H = HasFeatures(C) ? Feature(C, 9) : static_cast<float>(unvoicedPeriod);
    }
    // A hop from the data beyond the longest window no frame can span (a corrupt feature value) is
    // taken as that long.
    H = std::min(H, static_cast<double>(kLargestTransform));
    if (!(H >= 1.0)) {
      ++st.sourcePosition;
      framePool.Give(O);
      continue;
    }
    if (HasFeatures(C)) SetFeature(*O, 6, Feature(C, 6));
    O->windowType = static_cast<uint8_t>(windowKind);
    const double span = 2.5 * H + 0.5;
    int32_t windowLength = kLargestTransform;
    if (span < kLargestTransform) {
      int32_t k = 1;
      const int32_t wanted = std::max<int32_t>(1, static_cast<int32_t>(span));
      while (k < wanted) k <<= 1;
      windowLength = k >= kLargestTransform ? kLargestTransform : k + 1;
    }
    O->windowLength = windowLength;
    O->mask |= Bits::WindowType | Bits::WindowLength;
    SetFeature(*O, 1, step.transposition);
    CrossfadePartnerMagnitudes(voice, step);
    if (out != nullptr && out->FrameCount() >= out->Capacity()) frameStock.Refill(framePool, out);
    if (out == nullptr || out->AppendFrame(O) != 0) {
      framePool.Give(O);
      break;
    }
    ++made;
    // 18. the hop to the next output frame
    const float T = step.transposition;
    if (X != nullptr && Voiced(C) && Voiced(X)) {
      H = Voiced(O) ? sampleRate / FramePitchHz(*O) : (X->time - C->time) * sampleRate / T;
    } else {
      H = X != nullptr ? (X->time - C->time) * sampleRate : static_cast<double>(unvoicedPeriod);
      if (Voiced(O)) H /= T;
    }
    // Frame times from the data further apart than the longest window (or not numbers at all) would
    // throw the clocks out of any range the synthesis can place a frame in.
    if (std::isnan(H)) H = 0.0;
    H = std::clamp(H, -static_cast<double>(kLargestTransform), static_cast<double>(kLargestTransform));
    // 19. the time map sets the stretch of this hop
    if (timeMap != nullptr) {
      const double mapped = timeMap->GetValue((st.writeTime + H) / sampleRate / 1000.0);
      const double factor = (H / sampleRate) / (mapped - st.readTime / sampleRate);
      if (std::isfinite(factor)) s.stretchFactor = static_cast<float>(factor);
    }
    // 20. advance
    double readStep = H / s.stretchFactor;
    if (!std::isfinite(readStep)) readStep = H;
    st.readTime += readStep;
    st.writeTime += H;
    st.previousSourcePosition = p;
    if (N > 0 && Voiced(O)) {
      st.timeOffset += static_cast<float>((H - readStep) / sampleRate);
    } else {
      st.timeOffset = 0.0f;
    }
    // 21. source advance
    if (st.sourcePosition <= readyIndex - L) {
      for (int steps = 0; st.sourcePosition < count - 1; ++steps) {
        const CSMSFrame* next = region.FrameAt(st.sourcePosition + 1);
        if (st.readTime + 0.0001 < sampleRate * next->time) break;
        if (steps > 0 && Voiced(next) && !Voiced(region.FrameAt(st.sourcePosition)) &&
            st.previousSourcePosition < st.sourcePosition) {
          break;
        }
        if (++st.sourcePosition > readyIndex - L) break;
      }
    }
  }
  return 0;
}

void KLIVRenderer::FillSourceDips(int voice, int) {
  NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  for (int i = voices[static_cast<size_t>(voice)].sourcePosition; i > 0 && i < count; ++i) {
    CSMSFrame* F = region.FrameAt(i);
    F->Free(Bits::EnvelopeArrays | Bits::PeakEnvelopeCurve | Bits::EnvelopeCurve, 0);
    if (!HasPeaks(F)) break;
    const CSMSFrame* V = region.FrameAt(i - 1);
    if (!Voiced(F) || F->peakEnvelopeCurve != nullptr || !Voiced(V) || !HasPeaks(V)) continue;
    const int n = std::min(F->peakCount, V->peakCount);
    if (n <= 1) continue;
    float* mag = F->peakMagnitudes.data();
    for (int k = 1; k < n; ++k) {
      const bool dip = (k > 1 && mag[k - 1] - 30.0f > mag[k]) || (k < n - 1 && mag[k + 1] - 30.0f > mag[k]);
      if (!dip) continue;
      const CSMSFrame* W = nullptr;
      if (i < count - 1) {
        const CSMSFrame* next = region.FrameAt(i + 1);
        if (Voiced(next) && HasPeaks(next) && k < next->peakCount) W = next;
      }
      if (W == nullptr && i > 2) {
        const CSMSFrame* back = region.FrameAt(i - 2);
        if (Voiced(back) && HasPeaks(back) && k < back->peakCount) W = back;
      }
      if (W != nullptr) {
        mag[k] = (mag[k] + V->peakMagnitudes[k] + W->peakMagnitudes[k]) / 3.0f;
      } else {
        mag[k] = mag[k] + (V->peakMagnitudes[k] - mag[k]) * 0.5f;
      }
    }
  }
}

void KLIVRenderer::SmoothAcrossFrames(float* v, int n, int M, float keep, float taper) {
  if (v == nullptr || n < 1 || M < 2 * n || frameProcessor == nullptr) return;
  for (int j = 0; j < n; ++j) v[M - j] = v[j];
  for (int j = n; j <= M - n; ++j) v[j] = v[n - 1];
  frameProcessor->ForwardTransform(v, M);
  for (int j = 0; j < M / 2; ++j) {
    const float x = static_cast<float>(j) - keep;
    float gain = 1.0f;
    if (x >= 0.0f) gain = x < taper ? 1.0f - x / taper : 0.0f;
    v[2 * j] *= gain;
    v[2 * j + 1] *= gain;
  }
  v[M] = 0.0f;
  v[M + 1] = 0.0f;
  frameProcessor->InverseTransform(v, M);  // scaled by 1 / M
}

int KLIVRenderer::GatherSplitNeighbourhood(int c, const CSMSFrame** G, int* n, int* g) const {
  const NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  const int N = decompositionWidth;
  *n = 0;
  *g = -1;
  int K = 0;
  const int first = std::max(0, c - N + 1);
  const int last = std::min(count - 1, c + N - 1);
  for (int j = first; j <= last; ++j) {
    const CSMSFrame* f = region.FrameAt(j);
    if (!HasPeaks(f) || !Voiced(f) || *n >= 64) continue;
    if (j == c) *g = *n;
    G[(*n)++] = f;
    K = std::max(K, f->peakCount);
  }
  // A voiced frame without peaks has no place in its neighbourhood.
  return *g < 0 ? 0 : K;
}

bool KLIVRenderer::SplitSourceFrame(int c, const CSMSFrame* const* G, int n, int g, int K, float* LF, float* HF) {
  const NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  const int N = decompositionWidth;
  const CSMSFrame* F = region.FrameAt(c);
  float* S1 = work[0].get();
  float* S2 = work[1].get();
  const int first = std::max(0, c - N + 1);
  const int last = std::min(count - 1, c + N - 1);
  // onset strength around the frame
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (int j = 0; j < n; ++j) {
    const float dt = static_cast<float>(std::fabs(F->time - G[j]->time));
    s1 = std::max(s1, std::fabs(Feature(G[j], 10)) * std::max(0.0f, 1.0f - dt / 0.02f));
    float sum = 0.0f;
    for (int w = 112; w <= 123; ++w) sum += std::fabs(Feature(G[j], w));
    s2 = std::max(s2, sum * std::max(0.0f, 1.0f - dt / 0.1f));
  }
  const float e = std::max(0.0f, s2 / 260.0f * 2.5f - 1.5f) * 2.5f;
  float T = std::max(0.0f, std::max(s1, e) - 1.5f);
  // unvoiced neighbours pull the slow part towards the raw values
  double nearest = -1.0;
  for (int j = first; j <= last; ++j) {
    const CSMSFrame* u = region.FrameAt(j);
    if (Voiced(u)) continue;
    const double d = std::fabs(F->time - u->time);
    if (nearest < 0.0 || d < nearest) nearest = d;
  }
  if (nearest >= 0.0) T = std::max(T, static_cast<float>(10.0 * std::max(0.0, 1.0 - nearest / 0.05)));
  // smoothing parameters
  int bits = 0;
  for (int x = n; x > 0; x >>= 1) ++bits;
  const int M = 1 << (bits + 1);
  const float a = static_cast<float>(std::min(n, 3));
  const float b = static_cast<float>(std::min(n, std::min(n, 3) + 2));
  const float Fpitch = Cents(F);
  const float FHz = NPW::CentsToHz(Fpitch);
  // each neighbour's pitch ratio, the same for every harmonic
  float ratios[64];
  for (int j = 0; j < n; ++j) ratios[j] = FHz / NPW::CentsToHz(Cents(G[j]));
  for (int k = 0; k < K; ++k) {
    if (k == 0) {
      for (int j = 0; j < n; ++j) S1[j] = Cents(G[j]);
      SmoothAcrossFrames(S1, n, M, a, b);
      const float m = S1[g];
      LF[0] = m;
      if (T > 0.0f) LF[0] = m + (Fpitch - m) * std::min(1.0f, T / 2.5f);
      HF[0] = Fpitch - LF[0];
    } else {
      for (int j = 0; j < n; ++j) {
        const float ratio = ratios[j];
        const int pc = G[j]->peakCount;
        const double position = static_cast<double>(k) * ratio + 0.5;
        int h = std::isfinite(position) && position < pc ? static_cast<int>(position) : pc - 1;
        h = std::min(std::max(h, 1), pc - 1);
        S1[j] = G[j]->peakMagnitudes[std::max(h, 0)];
      }
      for (int j = 0; j + 1 < n; ++j) {
        float sum = 0.0f;
        for (int q = std::max(j - 1, 0); q <= std::min(j + 1, n - 2); ++q) sum += S1[q + 1] - S1[q];
        S2[j] = sum / 3.0f;
      }
      float Tk = T;
      const int h = n / 2;
      for (int o = 0; o <= h; ++o) {
        const int positions[2] = {h - o, h + o};
        for (int side = 0; side < (o == 0 ? 1 : 2); ++side) {
          const int q = positions[side];
          if (q < 0 || q >= n - 1) continue;
          const float slope = std::fabs(S2[q]);
          if (slope > 10.0f) {
            const float weight = std::sqrt(static_cast<float>(h - o) / static_cast<float>(h + 1));
            Tk = std::max(Tk, (slope - 10.0f) * weight * 0.25f * 2.5f);
          }
        }
      }
      SmoothAcrossFrames(S1, n, M, a, b);
      const float m = S1[g];
      LF[k] = m;
      if (k < F->peakCount) {
        if (Tk > 0.0f) LF[k] = m + (F->peakMagnitudes[k] - m) * std::min(1.0f, Tk / 2.5f);
        HF[k] = F->peakMagnitudes[k] - LF[k];
      }
    }
    if (LF[k] == 0.0f) LF[k] = -200.0f;
  }
  return T >= 2.5f;
}

void KLIVRenderer::DecomposeSourceFrames(int voice, int L) {
  NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  const int N = decompositionWidth;
  const int sourcePosition = voices[static_cast<size_t>(voice)].sourcePosition;
  const CSMSFrame* G[64];
  for (int c = std::max(sourcePosition, lastDecomposedIndex + 1); c <= readyIndex - L - N && c < count; ++c) {
    lastDecomposedIndex = c;
    if (c < 0) continue;
    CSMSFrame* F = region.FrameAt(c);
    if (!Voiced(F) || (HasLFArray(*F) && HasHFArray(*F))) continue;
    // The split made ahead, before the first block, when there is one for this frame.
    const SplitAhead* ahead = SplitAheadAt(c);
    int n = 0;
    int g = -1;
    const int K = ahead != nullptr ? ahead->count : GatherSplitNeighbourhood(c, G, &n, &g);
    if (K < 1) continue;
    F->AllocateEnvelope(K, Bits::EnvelopeArrays, 1);
    if (!HasLFArray(*F) || !HasHFArray(*F) || F->envelopeCount < K) continue;
    float* LF = F->envelopeMagnitudes.data();
    float* HF = F->envelopePhases.data();
    bool raw = false;
    if (ahead != nullptr) {
      const float* values = splitAheadValues.get() + ahead->offset;
      std::copy_n(values, K, LF);
      std::copy_n(values + K, std::min(K, F->peakCount), HF);
      raw = ahead->raw != 0;
      ++splitAheadTaken;
    } else {
      raw = SplitSourceFrame(c, G, n, g, K, LF, HF);
    }
    F->Free(Bits::PeakEnvelopeCurve | Bits::EnvelopeCurve, 0);
    if (raw) {
      const float Fpitch = Cents(F);
      F->Free(Bits::EnvelopeArrays, 0);
      SetFeature(*F, 136, Fpitch);
      SetFeature(*F, 8, 0.0f);
    } else {
      SetFeature(*F, 136, LF[0]);
      SetFeature(*F, 8, HF[0]);
    }
  }
  // Past the last frame split ahead (the pass never goes back): its storage goes now, not at the end.
  if (splitAhead && int64_t{lastDecomposedIndex} + splitAheadDropped >= int64_t{splitAheadNext} - 1) {
    splitAhead.reset();
    splitAheadValues.reset();
  }
}

const KLIVRenderer::SplitAhead* KLIVRenderer::SplitAheadAt(int c) const {
  const int64_t index = int64_t{c} + splitAheadDropped;
  if (!splitAhead || index < 0 || index >= splitAheadNext || index >= splitAheadFrames) return nullptr;
  const SplitAhead& entry = splitAhead[static_cast<size_t>(index)];
  return entry.count > 0 ? &entry : nullptr;
}

void KLIVRenderer::DropSplitAhead() {
  splitAhead.reset();
  splitAheadValues.reset();
  splitAheadFrames = 0;
  splitAheadRoom = 0;
  splitAheadUsed = 0;
  splitAheadNext = 0;
  splitAheadDropped = 0;
  splitAheadTaken = 0;
}

bool KLIVRenderer::SplitSourceFramesAhead(int frames) {
  if (splitAheadDropped != 0 || analysedRegion == nullptr || decompositionWidth < 1 || !work[0] || !work[1]) {
    return false;
  }
  const NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  if (splitAheadNext >= count) return false;
  if (splitAheadNext == 0) {
    // Each frame's split reads its neighbours' onset features, and a frame split earlier in the render
    // has a feature block: a block kept while unmarked would then be read where the split made ahead
    // read none, so such a sample is split as the render reaches it.
    int most = 0;
    for (int i = 0; i < count; ++i) {
      const CSMSFrame* f = region.FrameAt(i);
      if (f->featureBlock && !f->Has(Bits::FeatureBlock)) return false;
      most = std::max(most, f->peakCount);
    }
    if (count < 1 || most < 1) return false;
    // Sizes rounded up to a power of two, so that the blocks of one voice fit the next voice's sample
    // as often as may be (the cache hands back blocks of the exact size only); the pages a sample does
    // not reach are never written and cost nothing.
    const size_t room = std::bit_ceil(static_cast<size_t>(count) * 2 * static_cast<size_t>(most));
    splitAhead = tkz::platform::MakeZeroPageArray<SplitAhead>(std::bit_ceil(static_cast<size_t>(count)));
    splitAheadValues = tkz::platform::MakeZeroPageArray<float>(room);
    splitAheadFrames = count;
    splitAheadRoom = room;
    splitAheadUsed = 0;
  } else if (!splitAhead || !splitAheadValues) {
    return false;  // the split made ahead is already used up and freed
  }
  const CSMSFrame* G[64];
  const int stop = std::min(count, splitAheadNext + std::max(frames, 1));
  for (int c = splitAheadNext; c < stop; ++c) {
    splitAheadNext = c + 1;
    const CSMSFrame* F = region.FrameAt(c);
    if (!Voiced(F) || (HasLFArray(*F) && HasHFArray(*F))) continue;
    int n = 0;
    int g = -1;
    const int K = GatherSplitNeighbourhood(c, G, &n, &g);
    if (K < 1) continue;
    const size_t offset = splitAheadUsed;
    if (offset > static_cast<size_t>(INT32_MAX) - 2 * static_cast<size_t>(K) ||
        offset + 2 * static_cast<size_t>(K) > splitAheadRoom) {
      return false;
    }
    splitAheadUsed = offset + 2 * static_cast<size_t>(K);
    float* LF = splitAheadValues.get() + offset;
    SplitAhead& entry = splitAhead[static_cast<size_t>(c)];
    entry.raw = SplitSourceFrame(c, G, n, g, K, LF, LF + K) ? 1 : 0;
    entry.offset = static_cast<int32_t>(offset);
    entry.count = K;
  }
  return splitAheadNext < count;
}

void KLIVRenderer::SelectLagFrames(int voice, OutputFrameStep& step) {
  VoiceState& st = voices[static_cast<size_t>(voice)];
  const VoiceSettings& s = settings[static_cast<size_t>(voice)];
  NPW::CSMSRegion& region = *analysedRegion;
  const int count = region.FrameCount();
  const int N = decompositionWidth;
  const int p = st.sourcePosition;
  const CSMSFrame* C = region.FrameAt(p);
  auto frame = [&](int i) { return region.FrameAt(std::clamp(i, 0, count - 1)); };
  auto timeOf = [&](int i) { return frame(i)->time; };

  double lag = 0.0;
  double alternative = 0.0;
  bool searched = false;
  bool skipTimeOffset = true;
  if (N >= 1 && LFHFDecomposition_computeCorr != 0 && !correlation.empty()) {
    // onset around the current frame
    float o = std::fabs(Feature(C, 10));
    for (int dir = -1; dir <= 1; dir += 2) {
      for (int i = p + dir; dir < 0 ? i >= 1 : i < count; i += dir) {
        const float t = std::fabs(static_cast<float>(C->time) - static_cast<float>(region.FrameAt(i)->time));
        const float weight = std::max(0.0f, 1.0f - t / 0.08f);
        o = std::max(o, std::fabs(Feature(region.FrameAt(i), 10)) * weight);
        if (t >= 0.08f) break;
      }
    }
    bool unvoicedNear = false;
    for (int i = std::max(0, p - N); i <= std::min(count - 1, p + N - 1); ++i) {
      if (!Voiced(region.FrameAt(i))) unvoicedNear = true;
    }
    if (unvoicedNear || o > 2.5f) {
      st.timeOffset = 0.0f;
    } else {
      skipTimeOffset = false;
      // candidate lag
      double k = 0.0;
      int k0 = 0;
      if (relativeRate != 0) {
        k0 = lastChosenIndex >= 0 ? lastChosenIndex + 1 - p : 0;
        k = k0;
      } else {
        double target = st.readTime / sampleRate + st.timeOffset;
        int l = 0;
        if (st.timeOffset <= 0.0f) {
          while (timeOf(p + l) > target && p + l > 0 && l > -N) --l;
        } else {
          while (p + l < count - 1 && l < N && timeOf(p + l) < target) ++l;
          if (p + l > 0 && timeOf(p + l) > target) --l;
        }
        if (target < timeOf(p + l)) {
          l = 0;
          st.timeOffset = 0.0f;
          target = st.readTime / sampleRate;
        }
        k0 = l;
        k = l;
        if (p + l + 1 < count) {
          const double spacing = timeOf(p + l + 1) - timeOf(p + l);
          if (spacing != 0.0) k = l + std::min(1.0, (target - timeOf(p + l)) / spacing);
        }
      }
      // lag weights, once
      if (lagWeights[0] == -1.0f) {
        for (int l = -N; l <= N; ++l) {
          lagWeights[static_cast<size_t>(l + N)] =
              std::min(1.0f, static_cast<float>(N - std::abs(l)) / (static_cast<float>(N) / 2.0f));
        }
      }
      const int m = std::min(N, 8);
      const bool invalid = p + k0 >= count || p + k0 < 0 || (k0 > 0 && !Voiced(region.FrameAt(p + k0))) || k > m ||
                           k < -m;
      alternative = k;
      if (!invalid && s.stretchFactor <= 2.0f) {
        lag = k;
      } else {
        searched = true;
        const int columns = 2 * N;
        auto cell = [&](int row, int l) -> float& { return correlation[static_cast<size_t>(row * columns + N + l)]; };
        std::fill(correlation.begin(), correlation.end(), 0.0f);
        const int W = static_cast<int>(std::floor(k));
        auto accumulate = [&](int l) {
          const float v = std::min(1.0f, static_cast<float>(std::abs(W - l)) * 0.25f);
          for (int j = -N; j <= N; ++j) {
            const CSMSFrame* Y = frame(p + j + W);
            const CSMSFrame* Z = frame(p + j + l);
            if (!Voiced(Y) || !Voiced(Z) || !HasHFArray(*Y) || !HasHFArray(*Z)) continue;
            const float weight = lagWeights[static_cast<size_t>(j + N)];
            for (int h = 2; h <= 9 && h < Y->envelopeCount && h < Z->envelopeCount; ++h) {
              cell(h, l) += Z->envelopePhases[h] * Y->envelopePhases[h] * v * weight;
            }
          }
        };
        if (k > 0.0) {
          for (int l = m; l >= -m; --l) {
            const int i = p + l;
            if (i >= count || i < 1 || !Voiced(region.FrameAt(i))) break;
            if (l < N) accumulate(l);
          }
        } else {
          for (int l = -m; l <= m - 1; ++l) {
            const int i = p + l;
            if (i >= count || (i >= 0 && !Voiced(region.FrameAt(i)))) break;
            if (i < 0) continue;
            if (l > -N && l < N) accumulate(l);
          }
        }
        // normalisation and the summed row
        for (int h = 2; h <= 9; ++h) {
          float largest = 0.0f;
          for (int l = -N; l < N; ++l) largest = std::max(largest, cell(h, l));
          if (largest > 0.0f) {
            for (int l = -N; l < N; ++l) cell(h, l) /= largest;
          }
        }
        for (int l = -N; l < N; ++l) {
          float sum = 0.0f;
          for (int h = 2; h <= 9; ++h) sum += cell(h, l);
          cell(0, l) = sum;
        }
        float S = 0.0f;
        for (int l = -N + 1; l <= N - 2; ++l) S = std::max(S, cell(0, l));
        // search range
        int lo = 1 - N;
        int hi = N - 1;
        if (invalid) {
          if (lastChosenIndex - p > m * 0.5) {
            hi = static_cast<int>(m * 0.25);
          } else {
            lo = static_cast<int>(-m * 0.25);
          }
        }
        auto vertex = [&](int l) {
          const float den = cell(0, l - 1) - 2.0f * cell(0, l) + cell(0, l + 1);
          return den != 0.0f ? l + (cell(0, l - 1) - cell(0, l + 1)) * 0.5 / den : static_cast<double>(l);
        };
        double q = k;
        float best = 0.0f;
        for (int l = lo; l < hi; ++l) {
          const float r = cell(0, l);
          if (r >= cell(0, l + 1) && r >= cell(0, l - 1) && r > 0.7f * best) {
            q = vertex(l);
            best = std::max(best, r);
          }
        }
        bool minimum = false;
        if (HFCorrMode == 1) {
          S = 2.0f;
          minimum = true;
        } else if (HFCorrMode == 2) {
          S = 10.0f;
        } else {
          minimum = S > 0.0f && S < 3.5f;
        }
        if (minimum) {
          float floorValue = -0.1f;
          for (int l = lo; l < hi; ++l) {
            const float r = cell(0, l);
            if (r <= cell(0, l + 1) && r <= cell(0, l - 1) && r < floorValue) {
              q = vertex(l);
              floorValue = r;
            }
          }
        }
        alternative = q + (k - W);
        lag = S <= 0.0f ? 0.0 : (invalid ? alternative : k);
      }
    }
  }
  // time offset of the lag frame from the read time
  if (!skipTimeOffset) {
    const int i0 = static_cast<int>(std::floor(lag));
    if (p + i0 < 0 || p + i0 + 1 > count - 1) lag = 0.0;
    const int i = static_cast<int>(std::floor(lag));
    const double f = lag - i;
    const double t1 = p + i + 1 < count ? timeOf(p + i + 1) : timeOf(p + i);
    st.timeOffset = static_cast<float>((1.0 - f) * timeOf(p + i) + f * t1 - st.readTime / sampleRate);
    const int a0 = static_cast<int>(std::floor(alternative));
    if (p + a0 < 0 || p + a0 + 1 > count - 1) alternative = 0.0;
  }
  // choice
  int i = static_cast<int>(std::floor(lag));
  int w = static_cast<int>(std::floor(lag - i + 0.5));
  const int chosen = p + i + w;
  const bool jump = lastChosenIndex + 1 != chosen && searched;
  const int oldLast = lastChosenIndex;
  lastChosenIndex = chosen;
  if (s.stretchFactor > 2.0f && NextTableRandom() > 0.5f) {
    i = static_cast<int>(std::floor(alternative));
    w = static_cast<int>(std::floor(alternative - i + 0.5));
  }
  // lag frames
  CSMSFrame* A = region.FrameAt(std::clamp(p + i, 0, count - 1));
  CSMSFrame* B = region.FrameAt(std::clamp(p + i + 1, 0, count - 1));
  if (!HasPeaks(B)) B = A;
  // hold of the old sequence after a jump
  if (holdCount > 0) {
    ++holdFrameIndex;
    ++holdCount;
  }
  if (jump) {
    holdCount = 1;
    holdFrameIndex = oldLast + 1;
  }
  if (holdCount > 2 || holdFrameIndex < 0 || holdFrameIndex >= count || !Voiced(region.FrameAt(holdFrameIndex))) {
    holdCount = 0;
    holdFrameIndex = -1;
  }
  CSMSFrame* H = holdCount < 1 ? A : region.FrameAt(std::min(holdFrameIndex, count - 1));
  if (!HasHFArray(*H)) {
    holdCount = 0;
    holdFrameIndex = -1;
  }
  step.lag = i;
  step.roundWeight = static_cast<float>(w);
  step.lagA = A;
  step.lagB = B;
  step.hold = H;
  step.holdCount = holdCount;
  step.holdLength = holdLength;
  step.jumpStarted = jump;
}
