#pragma once

// The time searches over a time-ordered frame list that the frame collections of both families use:
// where a new frame goes, and which stored frame lies at or before a time. Frames are anything with a
// `time` member in seconds; the list is sorted by it, earliest first.
//
//   const int32_t at = tkz::sms::FrameInsertPosition(frames, count, frame->time);
//   // shift frames[at..count-1] up by one and store the frame at `at`
//
// Guarantees: two times closer than kFrameTimeTolerance count as equal; a frame never lands before a
// frame later than it or after one earlier than it, so the list stays sorted.

#include <cstdint>

namespace tkz::sms {

// Seconds: two frame times closer than this are the same time.
inline constexpr double kFrameTimeTolerance = 1e-8;

// Where a frame at time t goes in frames[0 .. n - 1]: after the last frame when t is later than it or
// within the tolerance of it (a frame is never lost to a tie); first when t is at or below the
// tolerance; otherwise before the first frame later than t + tolerance. Bisection narrows the range to
// at most four frames, then a scan finds the place.
template <class Frame>
int32_t FrameInsertPosition(Frame* const* frames, int32_t n, double t) {
  constexpr double eps = kFrameTimeTolerance;
  if (n <= 0) return 0;
  const double last = frames[n - 1]->time;
  if (t > last + eps || (t >= last - eps && t <= last + eps)) return n;
  if (t <= eps) return 0;
  int32_t lo = 0;
  int32_t hi = n - 1;
  while (hi - lo > 3) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (frames[mid]->time > t + eps) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  for (int32_t i = lo; i < n; ++i) {
    if (frames[i]->time > t + eps) return i;
  }
  return n;
}

// The index of the frame at or before t for a time inside the list: bisection while more than four
// frames remain, then the first frame at or after t; the index is the one before it (0 when it is the
// first), or the last frame when none is. A time equal to an inner frame's time therefore gives the
// frame before it.
template <class Frame>
int32_t FrameIndexBefore(Frame* const* frames, int32_t n, double t) {
  constexpr double eps = kFrameTimeTolerance;
  int32_t lo = 0;
  int32_t hi = n;
  while (hi - lo > 4) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (t + eps < frames[mid]->time) {
      hi = mid + 1;
    } else {
      lo = mid;
    }
  }
  for (int32_t i = lo; i < hi; ++i) {
    if (frames[i]->time >= t) return i > 0 ? i - 1 : 0;
  }
  return n - 1;
}

}  // namespace tkz::sms
