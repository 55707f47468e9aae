// The built-in voice-effect presets: 17 named texts of "key : value" lines, written out from a table of
// their values, that set 24 effect parameters of the main engine's parameter set to constants and
// rebuild its lead-voice timbre mapping and its spectral-shape filter. Texts are read token by token in a fixed order; a key that does not
// match leaves its value at the previous key's, so every setter still runs.

#include <cmath>
#include <cstring>
#include <istream>
#include <sstream>
#include <string>

#include "effects/voice_effect_processor.h"
#include "synth/parameters/voice_parameter_set.h"

namespace {

// Links a key as it appears in a preset text to the id passed to SetParameter; an entry's position
// in its table is also the position of its value in a Preset's settings string.
struct Key {
  const char* name;
  // Passed unchanged to SetParameter for the key's value.
  int id;  // of the main engine's parameter set
};

// Eight keys whose values are parsed as int and then handed to the set as float, so a token such
// as "1" becomes 1.0f.
constexpr Key kIntKeys[] = {
    {"JXWLeadVoice", 183},      {"JXWLeadVoice_MorphInstrument", 190}, {"JXWChordMode", 169},
    {"JXWChord", 168},          {"JXWVibratoRemove", 146},             {"JXWVibratoAdd", 147},
    {"JXWLeadVoice_Note", 191}, {"JXWKey", 167},
};

// Sixteen keys parsed directly as float; with the eight integer keys they account for the 24
// tokens of every settings string.
constexpr Key kFloatKeys[] = {
    {"JXWRobotizer", 156},      {"JXWAlien", 181},        {"JXWSynthUnvoiced", 166},
    {"JXWPitchQuantize", 164},  {"JXWWhisper", 155},      {"JXWVibratoDepth", 148},
    {"JXWVibratoFreq", 149},    {"JXWVibratoTremolo", 150}, {"JXWHoarseness", 153},
    {"JXWBreathiness", 157},    {"JXWMorph", 165},        {"JXWNasality", 163},
    {"JXWLeadVoice_Gain", 185}, {"JXWLeadVoice_Panning", 188}, {"JXWLeadVoice_PitchTransposition", 184},
    {"JXWLeadVoice_Delay", 186},
};

// A preset as its text lists it: the eight integer and sixteen float settings in the order of kIntKeys
// and kFloatKeys, then the timbre-mapping points and the spectral-shape filter points as "x y" pairs;
// values separated by spaces and written exactly as the text writes them.
struct Preset {
  // Compared with strcmp, so lookups are exact and case-sensitive.
  const char* name;
  const char* settings;
  // Pairs of normalised x and y; the curve is first reset to (0, 0) and (1, 1) before these are
  // written.
  const char* timbreMapping;
  // Pairs of x and a y in dB, turned into a linear gain when read: 6.285714 dB gives about 2.062,
  // and -0.571429 dB about 0.936.
  const char* shapeFilter;
};

// A list of two pairs or fewer is not read back, so that curve keeps its two default points.
constexpr Preset kPresets[] = {
    {"Alien", "1 2 3 4 5 6 7 8  "
      "0.000000 1.000000 1.000000 0.000000 0.000000 0.040000 0.367347 0.816327  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 0.905724 0.000000",
      "0.000000 0.000000  0.015625 0.014286  0.034483 0.028571  0.050607 0.038462  0.066416 0.046853  "
      "0.084873 0.055245  0.095625 0.059560  0.125514 0.074282  0.146923 0.083956  0.189349 0.112527  "
      "0.199565 0.120879  0.648579 0.478095  0.717439 0.619048  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Bypass", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.000000 0.000000",
      "0.000000 0.000000  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Comic", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.296075 0.000000",
      "0.000000 0.000000  0.008741 0.007937  0.019455 0.015873  0.032895 0.023810  0.042735 0.028571  "
      "0.057506 0.033846  0.059025 0.034066  0.080879 0.042186  0.081572 0.042418  0.142751 0.084835  "
      "0.172926 0.125495  0.185458 0.154725  0.405714 0.405714  0.672381 0.672381  0.939048 0.939048  "
      "1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Female2Male1", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.632653 0.500000 0.575976 0.000000",
      "0.000000 0.000000  0.154563 0.202688  0.173140 0.202540  0.190731 0.189035  0.191863 0.189670  "
      "0.360502 0.347899  0.612121 0.577143  0.899396 0.885476  1.000000 1.000000",
      "0.000000 0.000000  1.000000 0.000000"},
    {"Female2Male2", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.632653 0.500000 0.615282 0.000000",
      "0.000000 0.000000  0.062159 0.086722  0.087167 0.133310  0.113596 0.163760  0.141571 0.195341  "
      "0.165158 0.221487  0.190200 0.252315  0.348872 0.395238  0.399559 0.441655  0.599913 0.624143  "
      "0.782733 0.793816  0.950223 0.950870  1.000000 1.000000",
      "0.000000 0.000000  1.000000 0.000000"},
    {"Female2Male3", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.632653 0.500000 0.708776 0.000000",
      "0.000000 0.000000  0.152404 0.201769  0.174250 0.217987  0.195055 0.227253  0.319995 0.311926  "
      "0.393214 0.375238  0.671277 0.637905  0.791165 0.750476  1.000000 1.000000",
      "0.000000 0.000000  1.000000 0.000000"},
    {"Human2Child1", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.625271 0.000000",
      "0.000000 0.000000  0.029308 0.027174  0.053142 0.045401  0.062533 0.048871  0.073856 0.052341  "
      "0.087771 0.055811  0.091880 0.056703  0.136446 0.088755  0.176666 0.120806  0.351926 0.252381  "
      "0.715013 0.535238  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Human2Child2", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.521445 0.000000",
      "0.000000 0.000000  0.044153 0.041573  0.060188 0.053155  0.073360 0.060501  0.088540 0.067848  "
      "0.106227 0.075194  0.107880 0.075824  0.150893 0.115180  0.187592 0.154536  0.422703 0.373776  "
      "0.741924 0.700908  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Human2Child3", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.625271 0.000000",
      "0.000000 0.000000  0.023171 0.021348  0.050154 0.042264  0.057805 0.044166  0.067213 0.046067  "
      "0.079060 0.047969  0.080220 0.048132  0.120980 0.073713  0.160514 0.099295  0.178193 0.110989  "
      "0.439651 0.304874  0.819549 0.622857  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Human2Old1", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.366727 0.632653 4.149660  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.2500000 0.000000",
      "0.000000 0.000000  0.055903 0.054427  0.074318 0.070392  0.093789 0.086357  0.094362 0.086813  "
      "0.120046 0.110887  0.133903 0.123956  0.155987 0.140772  0.179239 0.157588  0.190283 0.165275  "
      "0.409060 0.363910  0.435897 0.388571  0.687243 0.636190  0.839357 0.796191  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Human2Old2", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.366727 0.632653 4.149660  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.500000 0.000000",
      "0.000000 0.000000  0.055903 0.054427  0.074318 0.070392  0.093789 0.086357  0.094362 0.086813  "
      "0.120046 0.110887  0.133903 0.123956  0.155987 0.140772  0.179239 0.157588  0.190283 0.165275  "
      "0.409060 0.363910  0.435897 0.388571  0.687243 0.636190  0.839357 0.796191  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Human2Old3", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.366727 0.632653 4.149660  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.146534 0.000000",
      "0.000000 0.000000  0.053674 0.051715  0.070083 0.064969  0.087837 0.078222  0.107108 0.091476  "
      "0.111746 0.094505  0.142367 0.123565  0.171458 0.152625  0.173077 0.154286  0.213814 0.196850  "
      "0.518741 0.492747  0.805462 0.788645  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Male2Female1", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 2.000000 0.000000",
      "0.000000 0.000000  0.055903 0.054427  0.074318 0.070392  0.093789 0.086357  0.094362 0.086813  "
      "0.120046 0.110887  0.133903 0.123956  0.155987 0.140772  0.179239 0.157588  0.190283 0.165275  "
      "0.409060 0.363910  0.435897 0.388571  0.687243 0.636190  0.839357 0.796191  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Male2Female2", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.550413 0.000000",
      "0.000000 0.000000  0.045936 0.043333  0.057449 0.051868  0.073136 0.062707  0.088488 0.072308  "
      "0.115385 0.093462  0.131751 0.106154  0.165599 0.140128  0.196356 0.174103  0.482281 0.447143  "
      "0.779528 0.754286  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Male2Female3", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 1.752633 0.000000",
      "0.000000 0.000000  0.054623 0.052863  0.071898 0.067265  0.090406 0.081667  0.110283 0.096068  "
      "0.131686 0.110470  0.134879 0.112527  0.161277 0.132978  0.188308 0.153428  0.384811 0.309780  "
      "0.712584 0.566690  0.942029 0.742857  1.000000 1.000000",
      "0.000000 1.000000  1.000000 0.000000"},
    {"Ogre", "0 0 0 0 0 0 0 0  "
      "0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 0.000000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 0.500000 0.000000",
      "0.000000 0.000000  0.055703 0.061099  0.066212 0.123060  0.088106 0.115897  0.100179 0.098462  "
      "0.119689 0.114515  0.126043 0.119560  0.151456 0.144990  0.176409 0.170419  0.210571 0.205261  "
      "0.488719 0.480666  0.761968 0.756071  1.000000 1.000000",
      "0.000000 0.000000  0.000900 0.000000  0.002500 0.000000  0.007750 0.000000  0.032290 0.000000  "
      "0.605714 6.285714  0.765714 8.571428  0.897143 7.657143  1.000000 -0.571429"},
    {"Robot", "0 0 0 0 0 0 0 0  "
      "1.000000 0.000000 1.000000 0.000000 0.000000 0.040000 0.490000 1.600000  "
      "0.000000 0.000000 0.000000 0.000000 0.800000 0.500000 0.958450 0.000000",
      "0.000000 0.000000  0.062028 0.081495  0.086614 0.124528  0.112289 0.159187  0.113039 0.160019  "
      "0.132639 0.143791  0.150080 0.144505  0.155236 0.147253  0.195578 0.239989  0.389978 0.431138  "
      "0.595139 0.618850  0.783655 0.794152  0.957473 0.957895  1.000000 1.000000",
      "0.000000 -0.571429  0.074286 -0.571429  0.114286 9.028571  0.594286 8.571428  1.000000 -0.571429"},
};

// Each key and each "x" or "y" on a line of its own, padded to a common width, then ":" and the value.
void AppendLine(std::string& text, const std::string& key, const std::string& value) {
  // The reader splits on whitespace, so the padding must leave at least one space before ":"; a
  // six-letter key such as JXWKey gets 26 spaces.
  constexpr size_t kKeyWidth = 32;
  text += key;
  // Keys of 32 characters or more get no padding, rather than a wrapped-around size_t count.
  text.append(kKeyWidth > key.size() ? kKeyWidth - key.size() : 0, ' ');
  text += ": ";
  text += value;
  text += '\n';
}

// The "x" / "y" lines of a list of points, after its size line.
void AppendPoints(std::string& text, const char* sizeKey, const char* points) {
  // The pairs are buffered because the count line must come first but is known only after parsing.
  std::istringstream values(points);
  std::string x, y, lines;
  int count = 0;
  // Stops at the first incomplete pair, so an odd trailing token is dropped and not counted.
  while (values >> x >> y) {
    AppendLine(lines, "x", x);
    AppendLine(lines, "y", y);
    ++count;
  }
  // Alien's fourteen timbre pairs, for example, give a size line of 14 followed by 28 "x"/"y"
  // lines.
  AppendLine(text, sizeKey, std::to_string(count));
  text += lines;
}

// A preset's text: its settings under their keys, then its two point lists.
std::string PresetText(const Preset& preset) {
  // Produces the layout ApplyVoiceEffectPreset reads, in its order: integer keys, float keys,
  // timbre count and pairs, shape-filter count and pairs.
  std::string text;
  std::istringstream settings(preset.settings);
  std::string value;
  // Tokens are copied as strings, so a value such as "1.2500000" reaches the parser exactly as
  // written.
  for (const Key& key : kIntKeys) {
    settings >> value;
    AppendLine(text, key.name, value);
  }
  for (const Key& key : kFloatKeys) {
    settings >> value;
    AppendLine(text, key.name, value);
  }
  AppendPoints(text, "JXWTimbreMapping_EnvSize", preset.timbreMapping);
  AppendPoints(text, "JXWDbSineShapeFilter_EnvSize", preset.shapeFilter);
  return text;
}

// Ids, within the parameter set, of the curves that receive the two point lists.
constexpr int kTimbreMapping = 187;
constexpr int kSineShapeFilter = 103;

// Expects three whitespace-separated tokens: the key, a lone ":", and the value. It returns 0 in
// every case, so callers cannot tell a match from a miss.
template <class T>
int ReadPresetValue(std::istream& stream, const char* key, T& out) {
  std::string token;
  // A mismatch consumes the token just read and leaves out unchanged.
  if (!(stream >> token) || token != key) return 0;
  if (!(stream >> token) || token != ":") return 0;
  // A temporary is used because a failed numeric conversion can store 0 in its target; reading
  // straight into out could overwrite the previous value.
  T value{};
  // Once a read fails, the stream's failbit stays set, so every later read returns at once and
  // every remaining output keeps its current value.
  if (stream >> value) out = value;
  return 0;
}

// A point written where the set's time handling puts it (the set's own setter would also limit the
// value by the parameter's range, which the point curves keep as their own limits).
void WritePoint(TKZ5::VoiceParameterSet& set, TKZ5::CEnvelope& curve, double x, float y) {
  double at = x;
  // Sample-stored curves take x unchanged; other curves follow the set's time mode.
  if (curve.GetStorage() != tkz::kEnvelopeSamples) {
    // In this mode every point is written at time 0.
    if (set.timeMode == TKZ5::VoiceParameterSet::kAtStart) {
      at = 0.0;
    } else if (set.timeMode == TKZ5::VoiceParameterSet::kPerDuration && set.duration > 0.0) {
      at = x / set.duration;
    }
  }
  curve.SetValue(at, y);
}

// Clears a curve to the two points (0, start) and (1, end), then reads a count and, above two, that
// many "x" / "y" pairs, each written as (x, map(y)).
template <class Map>
void ReadCurve(std::istream& stream, TKZ5::VoiceParameterSet& set, int id, const char* sizeKey, float start,
               float end, Map map) {
  TKZ5::CEnvelope& curve = set.Curve(id);
  curve.Clear(1);
  curve.Reset();
  // These defaults stand when the list is absent or too short: identity for the timbre mapping and
  // a flat unit gain for the shape filter.
  curve.SetValue(0.0, start);
  curve.SetValue(1.0, end);
  int count = 0;
  ReadPresetInt(stream, sizeKey, count);
  // With two or fewer points, no pairs are consumed.
  if (count <= 2) return;
  float x = 0.0f, y = 0.0f;
  for (int i = 0; i < count; ++i) {
    // A failed read leaves x and y at their previous values, so the last point read is written
    // again.
    ReadPresetFloat(stream, "x", x);
    ReadPresetFloat(stream, "y", y);
    // map is applied to y only; x is always taken as read.
    WritePoint(set, curve, x, map(y));
  }
}

}  // namespace

// Both wrappers fix the template's type and share its constant 0 result.
int ReadPresetInt(std::istream& stream, const char* key, int& out) { return ReadPresetValue(stream, key, out); }

int ReadPresetFloat(std::istream& stream, const char* key, float& out) { return ReadPresetValue(stream, key, out); }

int ApplyVoiceEffectPreset(TKZ5::VoiceParameterSet& set, const char* name) {
  const Preset* preset = nullptr;
  // Scans the whole table without stopping early; a null name matches nothing.
  for (const Preset& p : kPresets) {
    if (name != nullptr && std::strcmp(p.name, name) == 0) preset = &p;
  }
  // 3 signals an unknown or null name; nothing in the set has been changed at this point.
  if (preset == nullptr) return 3;
  // The preset is turned into text and parsed back through the same readers that are exported as
  // ReadPresetInt and ReadPresetFloat.
  std::istringstream stream(PresetText(*preset));
  // If the first integer key fails to read, its setter receives 0.
  int iv = 0;
  for (const Key& key : kIntKeys) {
    ReadPresetInt(stream, key.name, iv);
    set.SetParameter(key.id, static_cast<float>(iv), tkz::kEnvelopeWholeCurve);
  }
  // Likewise, if the first float key fails to read, 0.0 is what its setter receives.
  float fv = 0.0f;
  for (const Key& key : kFloatKeys) {
    ReadPresetFloat(stream, key.name, fv);
    set.SetParameter(key.id, fv, tkz::kEnvelopeWholeCurve);
  }
  // Timbre y values are stored as read, over the (0, 0) and (1, 1) defaults.
  ReadCurve(stream, set, kTimbreMapping, "JXWTimbreMapping_EnvSize", 0.0f, 1.0f, [](float y) { return y; });
  // Converts dB to linear gain: 0 dB gives 1, and 20 dB gives 10.
  ReadCurve(stream, set, kSineShapeFilter, "JXWDbSineShapeFilter_EnvSize", 1.0f, 1.0f,
            [](float y) { return static_cast<float>(std::pow(10.0, y / 20.0)); });
  // Once a preset has been found, the result is 0 whatever the parsing met.
  return 0;
}
