#pragma once

// What the KLIV renderer and its self-contained numeric steps (kliv_renderer_steps.h) both name: the
// analysis-side classes they work on and the mark of an empty previous spectrum. The steps need no more
// of the renderer than this, so they include it instead of the renderer's class: the renderer's passes
// include the steps, and the steps no longer include the renderer back.

namespace NPW {
class CEnvelope;
class CSMSCollection;
class CSMSFrame;
class CSMSGenericTrack;
class CSMSRegion;
class CSMSRegionAnalysis;
class CSoundIO;
class SpectralFrameProcessor;
}  // namespace NPW

namespace tkz::kliv {

// The empty mark of the previous log spectrum's first value.
inline constexpr float kEmptySpectrumMark = -123456.0f;

}  // namespace tkz::kliv
