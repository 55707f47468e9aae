#pragma once

#include <cstdint>

namespace TKZ5 {

// The scalar parameters of a voice parameter set that configure an FFT frame processor, each under
// its keyword number, with the value a reset gives it and the limits its setter applies. The full
// parameter set of a synthesis instance keeps these among its other parameters.
struct VoiceParameterScalars {
  enum Keyword : int32_t {
    kWindowType = 245,
    kWindowSize = 246,
    kFrameSize = 247,
    kOverlap = 248,
    kPulseSynthesis = 264,
  };

  static constexpr int32_t kResetWindowType = 11;
  static constexpr float kResetWindowSize = 2.0f;
  static constexpr int32_t kResetFrameSize = 256;
  static constexpr float kResetOverlap = 50.0f;
  static constexpr int32_t kResetPulseSynthesis = 0;

  static constexpr int32_t kMaxWindowType = 12;
  static constexpr float kMinWindowSize = 1.0f;
  static constexpr float kMaxWindowSize = 64.0f;
  static constexpr int32_t kMinFrameSize = 4;
  static constexpr int32_t kMaxFrameSize = 65536;
  static constexpr float kMaxOverlap = 50.0f;

  int32_t windowType = kResetWindowType;  // window type code of the frame processor, 0 .. 12
  float windowSize = kResetWindowSize;    // window length in frames
  int32_t frameSize = kResetFrameSize;    // hop in samples, a power of two
  float overlap = kResetOverlap;          // the processor takes its integer part
  int32_t pulseSynthesis = kResetPulseSynthesis;

  // Every scalar back to its reset value.
  void Reset();

  // Setters with their limits: the window type within 0 .. 12, the window size within 1 .. 64, the
  // frame size within 4 .. 65536 and rounded down to a power of two, the overlap within 0 .. 50 (NaN
  // takes the upper limit), pulse synthesis 0 or 1.
  void SetWindowType(int32_t value);
  void SetWindowSize(float value);
  void SetFrameSize(int32_t value);
  void SetOverlap(float value);
  void SetPulseSynthesis(int32_t value);

  // By keyword: SetValue stores within the limits above and returns 0, or 1 for a keyword that is not
  // one of these. Whole-number scalars are limited first and then truncated toward zero (so a window
  // type of 12.7 is 12 and only a pulse-synthesis value of 1 or more gives 1). GetValue returns the
  // scalar as a float, or 0 for another keyword.
  int SetValue(int32_t keyword, float value);
  float GetValue(int32_t keyword) const;
};

}  // namespace TKZ5
