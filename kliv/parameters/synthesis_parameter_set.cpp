/*
 * Holds the default content of a SynthesisParameterSet in three constexpr tables: tracks indexed
 * by channel, scalar channels and text channels. Each accessor routes a channel number to one of
 * them. SetDefaults, which the constructor runs, sets the sample rate, stores every scalar
 * default, empties every text and applies each track's curve row. GetValue reads a track for
 * channels below kTrackCount, then a scalar row, and otherwise returns 1. Envelope and
 * unchanged-mark lookups refuse channels past the tracks, and text access goes through kTextTable
 * under kTextRules.
 */
#include "kliv/parameters/synthesis_parameter_set.h"

#include "kliv/parameters/parameter_curve_spec.h"
#include "kliv/parameters/scalar_setting.h"
#include "kliv/parameters/text_setting.h"
#include "kliv/parameters/time_mode.h"

namespace {

using tkz::kliv::CurvePoint;
using tkz::kliv::ParameterCurveSpec;

// Tracks carry no names.
constexpr ParameterCurveSpec Track(float minimum, float maximum, float defaultValue) {
  return tkz::kliv::Plain(nullptr, minimum, maximum, defaultValue);
}
// Integer tracks truncate their writes and interpolate by steps. IntLinearTrack keeps whole values
// but interpolates linearly.
constexpr ParameterCurveSpec IntTrack(float minimum, float maximum, float defaultValue) {
  return tkz::kliv::Integer(nullptr, minimum, maximum, defaultValue);
}
constexpr ParameterCurveSpec IntLinearTrack(float minimum, float maximum, float defaultValue) {
  return tkz::kliv::IntegerLinear(nullptr, minimum, maximum, defaultValue);
}
// For sampled tracks the sample count comes first, before the range and default.
constexpr ParameterCurveSpec SampledTrack(int32_t count, float minimum, float maximum, float defaultValue) {
  return tkz::kliv::Sampled(nullptr, count, minimum, maximum, defaultValue);
}
constexpr ParameterCurveSpec IntSampledTrack(int32_t count, float minimum, float maximum,
                                             float defaultValue) {
  return tkz::kliv::IntegerSampled(nullptr, count, minimum, maximum, defaultValue);
}
// ApplyCurveSpec returns at once for these rows, so a later SetDefaults leaves whatever was
// written to such a track.
constexpr ParameterCurveSpec NoTrack() { return tkz::kliv::NotSetUp(nullptr); }

// Shapes written over the defaults of some tracks.
constexpr CurvePoint kTrack11[] = {{0.0, 3.3f}, {0.15, 3.3f}, {0.5, 7.0f}, {1.0, 7.0f}};
// Six points on a track whose range is 0 to 15, all whole values inside that range.
constexpr CurvePoint kTrack29[] = {{0.0, 2.0f}, {0.15, 3.0f}, {0.25, 4.0f},
                                   {0.5, 5.0f}, {0.6, 6.0f},  {1.0, 6.0f}};
// Each sample span here has exactly the sampleCount of the row that uses it: six for channel 30
// and two for channels 31 and 32. ApplyCurveSpec writes every entry of a span.
constexpr float kTrack30[] = {0.5f, 1.4f, 0.5f, 0.5f, 1.4f, 0.5f};
constexpr float kTrack31[] = {1.0f, 3.0f};
constexpr float kTrack32[] = {10.0f, 10.0f};
// Thirteen points at twelfths from 0 to 1, with the last value equal to the first.
constexpr CurvePoint kTrack58[] = {
    {0.0 / 12, 20.4301f},     {1.0 / 12, 0.00138815f}, {2.0 / 12, 13.5755f},   {3.0 / 12, 0.00391669f},
    {4.0 / 12, 13.0026f},     {5.0 / 12, 7.42883f},    {6.0 / 12, 1.86664f},   {7.0 / 12, 24.7133f},
    {8.0 / 12, 0.003543351f}, {9.0 / 12, 9.29408f},    {10.0 / 12, 0.00176149f}, {11.0 / 12, 11.711f},
    {12.0 / 12, 20.4301f},
};
// The same thirteen-point layout at twelfths as kTrack58, again closing on its first value.
constexpr CurvePoint kTrack59[] = {
    {0.0 / 12, 19.1754f},  {1.0 / 12, 0.00119809f}, {2.0 / 12, 12.611f},   {3.0 / 12, 12.7686f},
    {4.0 / 12, 0.00119809f}, {5.0 / 12, 6.41048f},  {6.0 / 12, 1.70839f},  {7.0 / 12, 23.6691f},
    {8.0 / 12, 6.41383f},  {9.0 / 12, 1.70839f},    {10.0 / 12, 2.27826f}, {11.0 / 12, 8.62815f},
    {12.0 / 12, 19.1754f},
};
// A level over normalised frequency: flat to 2000 Hz, then down to -40 dB at 2500 Hz and above.
constexpr CurvePoint kTrack63[] = {{2000.0 / 22050, 0.0f}, {2500.0 / 22050, -40.0f}, {1.0, -40.0f}};

// The tracks in channel order, as SetDefaults sets them up.
constexpr ParameterCurveSpec kTrackTable[] = {
    IntTrack(0, 2, 1),
    IntTrack(0, 15, 11),
    Track(0, 48000, 22050),
    Track(-300, 0, -300),
    IntTrack(0, 800, 200),
    IntTrack(0, 1, 1),
    Track(0, 10, 0),
    Track(0, 10, 0),
    IntTrack(0, 2, 1),
    Track(0, 1, 0.3f),
    IntTrack(0, 1, 1),  // 10
    Track(0.5f, 20, 2.5f).WithPoints(kTrack11).MarkedUnchanged(),
    Track(0, 22050, 40),
    Track(0, 22050, 75),
    Track(0, 22050, 1000),
    Track(0, 1000, 20),
    Track(0, 1000, 3.3f),
    Track(0, 1, 0.7f),
    Track(0, 1, 0),
    IntLinearTrack(1, 20, 1),
    IntTrack(0, 1, 1),  // 20
    IntLinearTrack(0, 1, 1),
    Track(0, 22050, 3000),
    Track(0, 1, 0.25f),
    Track(0, 1, 0.15f),
    Track(0, 1, 0.000005f),
    Track(0, 100, 25),
    Track(0, 100, 40),
    IntTrack(0, 1, 1),
    IntTrack(0, 15, 4).WithPoints(kTrack29).MarkedUnchanged(),
    SampledTrack(6, -10, 10, 0.5f).WithSamples(kTrack30).MarkedUnchanged(),  // 30
    SampledTrack(2, -10, 10, 0.5f).WithSamples(kTrack31).MarkedUnchanged(),
    SampledTrack(2, 0, 100, 10).WithSamples(kTrack32).MarkedUnchanged(),
    Track(0, 1000, 0.5f),
    Track(-1, 1, 0.01f),
    Track(-1000, 1000, 0),
    Track(0, 1, 0),
    IntTrack(0, 1, 0),
    IntLinearTrack(64, 8191, 1025),
    Track(0, 22050, 20),
    Track(0, 100000, 50),  // 40
    Track(-1, 1, 0.01f),
    IntTrack(0, 5, 4),
    IntTrack(0, 129, 129),
    Track(0, 100, 0),
    IntTrack(0, 2, 1),
    IntTrack(0, 1, 0),
    IntSampledTrack(30, 0, 30, 0),
    NoTrack(),
    IntTrack(0, 50, 0),
    NoTrack(),  // 50
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    Track(-5, 5, 0),
    Track(-5, 5, 0),
    IntTrack(0, 1, 1),
    IntTrack(0, 1, 1),
    Track(-1000, 1000, 0).WithPoints(kTrack58),
    Track(-1000, 1000, 0).WithPoints(kTrack59),
    IntTrack(0, 10, 1),  // 60
    IntTrack(0, 100, 8),
    Track(0, 1, 0),
    Track(-50, 50, 0).WithPoints(kTrack63),
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    IntTrack(0, 2000, 2),
    IntTrack(0, 2000, 2),
    IntTrack(0, 2000, 2),  // 70
    IntTrack(0, 600, 300),
    IntTrack(0, 1, 0),
    IntTrack(0, 1, 0),
    Track(0, 100000, 1000),
    IntTrack(0, 10, 0),
    Track(0, 1, 0),
};
// The table index is the channel number, so adding a track means growing both this table and
// kTrackCount.
static_assert(std::size(kTrackTable) == SynthesisParameterSet::kTrackCount);

using Scalars = SynthesisParameterSet::Scalars;
using ScalarSpec = tkz::kliv::ScalarSpec<Scalars>;
// Under this rule the minimum and maximum of each row are never read, so they are all 0.
constexpr auto kFixed = tkz::kliv::ScalarRule::kUnclamped;

// The scalar channels with their defaults (no setter limits them; only channel 134 is set later).
constexpr ScalarSpec kScalarTable[] = {
    {77, nullptr, &Scalars::channel77, kFixed, 0, 0, 44100.0 / 512},  // 86.1328125 frames per second
    {78, nullptr, &Scalars::channel78, kFixed, 0, 0, 0},
    {79, nullptr, &Scalars::channel79, kFixed, 0, 0, 1},
    {84, nullptr, &Scalars::channel84, kFixed, 0, 0, 0},
    {85, nullptr, &Scalars::channel85, kFixed, 0, 0, 1},
    {86, nullptr, &Scalars::channel86, kFixed, 0, 0, 1},
    {88, nullptr, &Scalars::channel88, kFixed, 0, 0, 2600},
    {89, nullptr, &Scalars::channel89, kFixed, 0, 0, 3400},
    {90, nullptr, &Scalars::channel90, kFixed, 0, 0, 0},
    {91, nullptr, &Scalars::channel91, kFixed, 0, 0, 0},
    {92, nullptr, &Scalars::channel92, kFixed, 0, 0, 0},
    {93, nullptr, &Scalars::channel93, kFixed, 0, 0, 0},
    {94, nullptr, &Scalars::channel94, kFixed, 0, 0, 1},
    {95, nullptr, &Scalars::channel95, kFixed, 0, 0, 0},
    {96, nullptr, &Scalars::channel96, kFixed, 0, 0, 10},
    {97, nullptr, &Scalars::channel97, kFixed, 0, 0, 0.95},
    {98, nullptr, &Scalars::channel98, kFixed, 0, 0, 1.05},
    {99, nullptr, &Scalars::channel99, kFixed, 0, 0, 0},
    {100, nullptr, &Scalars::channel100, kFixed, 0, 0, 4},
    {101, nullptr, &Scalars::channel101, kFixed, 0, 0, 0},
    {102, nullptr, &Scalars::channel102, kFixed, 0, 0, 11},
    {103, nullptr, &Scalars::channel103, kFixed, 0, 0, 1},
    {104, nullptr, &Scalars::channel104, kFixed, 0, 0, 4},
    {105, nullptr, &Scalars::channel105, kFixed, 0, 0, 1},
    {106, nullptr, &Scalars::channel106, kFixed, 0, 0, 4},
    {107, nullptr, &Scalars::channel107, kFixed, 0, 0, 0},
    {108, nullptr, &Scalars::channel108, kFixed, 0, 0, 0},
    {109, nullptr, &Scalars::channel109, kFixed, 0, 0, 1},
    {110, nullptr, &Scalars::channel110, kFixed, 0, 0, 1},
    {111, nullptr, &Scalars::channel111, kFixed, 0, 0, 0},
    {112, nullptr, &Scalars::channel112, kFixed, 0, 0, 1},
    {113, nullptr, &Scalars::channel113, kFixed, 0, 0, 36},
    {114, nullptr, &Scalars::channel114, kFixed, 0, 0, 440},
    {115, nullptr, &Scalars::channel115, kFixed, 0, 0, 4.0 / 3},
    {116, nullptr, &Scalars::channel116, kFixed, 0, 0, 100},
    {117, nullptr, &Scalars::channel117, kFixed, 0, 0, 5000},
    {118, nullptr, &Scalars::channel118, kFixed, 0, 0, 0},
    {119, nullptr, &Scalars::channel119, kFixed, 0, 0, 15},
    {120, nullptr, &Scalars::channel120, kFixed, 0, 0, 5},
    {121, nullptr, &Scalars::channel121, kFixed, 0, 0, 0},
    {122, nullptr, &Scalars::channel122, kFixed, 0, 0, 0},
    {123, nullptr, &Scalars::channel123, kFixed, 0, 0, 0},
    {124, nullptr, &Scalars::channel124, kFixed, 0, 0, 0},
    {125, nullptr, &Scalars::channel125, kFixed, 0, 0, 0},
    {126, nullptr, &Scalars::channel126, kFixed, 0, 0, 0},
    {127, nullptr, &Scalars::channel127, kFixed, 0, 0, 0},
    {128, nullptr, &Scalars::channel128, kFixed, 0, 0, 0},
    {129, nullptr, &Scalars::channel129, kFixed, 0, 0, 0},
    {130, nullptr, &Scalars::channel130, kFixed, 0, 0, 0},
    {131, nullptr, &Scalars::channel131, kFixed, 0, 0, 0},
    {132, nullptr, &Scalars::channel132, kFixed, 0, 0, 0},
    {133, nullptr, &Scalars::channel133, kFixed, 0, 0, 0},
    {134, nullptr, &Scalars::channel134, kFixed, 0, 0, 0},
    {135, nullptr, &Scalars::channel135, kFixed, 0, 0, 0},
};

using TextSpec = tkz::kliv::TextSpec<SynthesisParameterSet>;

// The text ids 80 to 83 and 87 fill the gaps among the scalar ids 77 to 135. Together the two
// tables cover those ids without overlap.
constexpr TextSpec kTextTable[] = {
    {80, nullptr, &SynthesisParameterSet::text80}, {81, nullptr, &SynthesisParameterSet::text81},
    {82, nullptr, &SynthesisParameterSet::text82}, {83, nullptr, &SynthesisParameterSet::text83},
    {87, nullptr, &SynthesisParameterSet::text87},
};

// A text channel is never set to the empty text; reading an empty one hands back null.
constexpr tkz::kliv::TextRules kTextRules = {.emptyTextRefused = true, .nullWhenEmpty = true};

// Tracks over frequency, always read at the position given.
bool IsReadAtAbsolutePosition(uint32_t channel) {
  // Only these three channels ask ReadParameterCurve for absolute positions; every other track
  // passes false.
  return channel == 11 || channel == 29 || channel == 35;
}

}  // namespace

// A new set holds exactly the defaults that SetDefaults writes.
SynthesisParameterSet::SynthesisParameterSet() { SetDefaults(); }

char* SynthesisParameterSet::TextField(uint32_t channel) {
  return tkz::kliv::TextFieldOf(*this, kTextTable, channel);
}

const char* SynthesisParameterSet::TextField(uint32_t channel) const {
  return tkz::kliv::TextFieldOf(*this, kTextTable, channel);
}

int SynthesisParameterSet::SetDefaults() {
  // The sample rate is not in any table and is set directly.
  sampleRate = 44100.0f;
  for (const ScalarSpec& scalar : kScalarTable) {
    scalar.StoreDefault(scalars);
  }
  for (const TextSpec& text : kTextTable) {
    (this->*text.field)[0] = '\0';
  }
  // Tracks are set up in channel order from their table rows. Rows of form kNone are skipped.
  for (uint32_t channel = 0; channel < kTrackCount; ++channel) {
    tkz::kliv::ApplyCurveSpec(tracks[channel], kTrackTable[channel]);
  }
  // Always reports success.
  return 0;
}

float SynthesisParameterSet::GetValue(uint32_t channel, float position) const {
  // A track channel reads its curve at the position. Channel 11, for example, is read with the
  // absolute flag set.
  if (channel < kTrackCount) {
    return tkz::kliv::ReadParameterCurve(tracks[channel], IsReadAtAbsolutePosition(channel), timeMode,
                                         duration, position);
  }
  // Above the tracks a scalar row is looked up. A text channel such as 80 has no scalar row and so
  // reads as 1.
  if (const ScalarSpec* scalar = tkz::kliv::FindScalar(kScalarTable, channel)) {
    return scalar->Read(scalars);
  }
  return 1.0f;
}

int SynthesisParameterSet::GetEnvelope(uint32_t channel, NPW::CEnvelope** out) {
  // A channel past the tracks would point outside the set; it is refused rather than trusted.
  if (channel >= kTrackCount) {
    *out = nullptr;
    return 1;
  }
  *out = &tracks[channel];
  return 0;
}

int SynthesisParameterSet::IsUnchanged(uint32_t channel) const {
  // As in GetEnvelope, a channel past the tracks is not looked up; it has no mark.
  if (channel >= kTrackCount) {
    return 0;
  }
  // Any nonzero mark from the envelope is reported as 1.
  return tracks[channel].IsUntouched() != 0 ? 1 : 0;
}

int SynthesisParameterSet::SetSwitch134(float value) {
  if (value > 1.0f) {
    scalars.channel134 = 1;
  } else if (value <= 0.0f) {
    scalars.channel134 = 0;
  } else {
    scalars.channel134 = static_cast<int32_t>(tkz::kliv::TruncateToInt64(value));
  }
  return 0;
}

int SynthesisParameterSet::GetString(uint32_t channel, char** out) const {
  // Under kTextRules, an empty text is handed back as null.
  return tkz::kliv::CopyTextOut(TextField(channel), out, kTextRules);
}

int SynthesisParameterSet::SetString(uint32_t channel, const char* text) {
  // Under kTextRules, an empty text is refused rather than stored.
  return tkz::kliv::CopyTextIn(TextField(channel), text, kTextRules);
}
