/*
 * Reads a KLIV sample's segmentation settings from text files into a KLIVSampleState and a level
 * record. LoadSegmentationFile takes the first word of a pointer file, accepts it only as a plain
 * file name, and reads directory + word + ".seg" twice: once for the sample switches and once for
 * the level keys. ReadSegmentationConfig expects a "btime etime f0" header line only for
 * extensions other than ".seg". It then passes every later non-comment line to
 * ApplySegmentationKey, which compares the first word with a fixed set of keys and ignores keys it
 * does not know.
 */
#include "kliv/samples/segmentation_files.h"

#include <string>
#include <string_view>

#include "kliv/db/config_numbers.h"
#include "kliv/db/kliv_level_keys.h"

namespace {

using tkz::kliv::Clamp01;
using tkz::kliv::LimitPercent;
using tkz::kliv::ParseFloat;
using tkz::kliv::ParseInt32;

// One key line of a segmentation file.
void ApplySegmentationKey(const std::vector<std::string_view>& words, KLIVSampleState& state) {
  // The caller guarantees at least one word.
  const std::string_view key = words[0];
  int32_t number = 0;
  float value = 0.0f;
  // Both parses are tried on the same word. A key that needs an integer or a float keeps its old
  // value when that parse fails or the value is missing.
  const bool hasInt = words.size() > 1 && ParseInt32(words[1], number);
  const bool hasFloat = words.size() > 1 && ParseFloat(words[1], value);
  // flag stores 1 for any non-zero integer, while positive stores 1 only above 0, so a value of -1
  // gives 1 with flag and 0 with positive.
  auto flag = [&](uint8_t& field) {
    if (hasInt) field = number != 0 ? 1 : 0;
  };
  auto positive = [&](uint8_t& field) {
    if (hasInt) field = number > 0 ? 1 : 0;
  };
  if (key == "relativeRate") {
    flag(state.relativeRate);
  } else if (key == "hfc") {
    // Unlike the other keys, hfc is reset to 0 when its value is missing or not an integer.
    state.hfc = hasInt ? number : 0;
  } else if (key == "preserveTKZEnergy") {
    // The value is read and passed over: only the energy mode 3 is supported.
    state.preserveTKZEnergy = 3;
  } else if (key == "HFCorrMode") {
    if (hasInt) state.HFCorrMode = number;
  } else if (key == "f0Mode") {
    if (hasInt) state.f0Mode = number;
  } else if (key == "preserveModulationEnergyWhenHarmonicIsRaised") {
    flag(state.preserveModulationEnergyWhenHarmonicIsRaised);
  } else if (key == "LFHFDecomposition") {
    flag(state.LFHFDecomposition);
  } else if (key == "LFHFDecomposition_computeCorr") {
    flag(state.LFHFDecomposition_computeCorr);
  } else if (key == "LFSourceScaling") {
    if (hasFloat) state.LFSourceScaling = value;
  } else if (key == "maxTS") {
    if (hasFloat) state.maxTS = value;
  } else if (key == "ignoreDurationCtrl") {
    flag(state.ignoreDurationCtrl);
  } else if (key == "forceFadeBoundariesAtVowelsegment") {
    flag(state.forceFadeBoundariesAtVowelsegment);
  } else if (key == "delayFadeOut") {
    if (hasInt) state.delayFadeOut = LimitPercent(number);
  } else if (key == "advanceFadeIn") {
    if (hasInt) state.advanceFadeIn = LimitPercent(number);
  } else if (key == "fadeMode") {
    // Same rule as positive: only values above 0 give 1.
    if (hasInt) state.fadeMode = number > 0 ? 1 : 0;
  } else if (key == "fadeHPF") {
    flag(state.fadeHPF);
  } else if (key == "fadeReg") {
    if (hasFloat) state.fadeReg = Clamp01(value);
  } else if (key == "gaindB") {
    // The "gaindB" key fills the configGain field.
    if (hasFloat) state.configGain = value;
  } else if (key == "shrunkF0Correction") {
    if (hasFloat) state.shrunkF0Correction = Clamp01(value);
  } else if (key == "muteVowelToSilenceArticulation") {
    positive(state.muteVowelToSilenceArticulation);
  } else if (key == "phaseNoiseAttenuationInPrePostSegment") {
    if (hasFloat) state.phaseNoiseAttenuationInPrePostSegment = Clamp01(value);
  } else if (key == "useOrigF0InAttackPre") {
    positive(state.useOrigF0InAttackPre);
  } else if (key == "stabilitySegmentation") {
    float second = 0.0f;
    // Both boundaries are stored only when both numbers parse; otherwise onset and sustain stay as
    // they were.
    if (hasFloat && words.size() > 2 && ParseFloat(words[2], second)) {
      state.onset = value;
      state.sustain = second;
    }
  }
}

}  // namespace

int ReadSegmentationConfig(const char* base, const char* extension, KLIVSampleState* state) {
  if (base == nullptr || extension == nullptr || state == nullptr) return 1;
  // For ".seg" no header line is expected, so headerValid stays true and every line is read as a
  // key line.
  const bool headerLine = std::string_view(extension) != ".seg";
  bool first = true;
  bool headerValid = true;
  const bool opened = tkz::kliv::ForEachTextLine(std::string(base) + extension, [&](std::string_view line) {
    const auto words = tkz::kliv::SplitWords(line);
    if (first && headerLine) {
      first = false;
      float values[3] = {};
      int read = 0;
      // Parsing stops at the first word that is not a number, so read counts the leading numeric
      // words.
      for (; read < 3 && read < static_cast<int>(words.size()); ++read) {
        if (!ParseFloat(words[read], values[read])) break;
      }
      // "0.1 0.5 200" passes. "0.5 0.1 0" fails because etime must exceed btime, and an f0 outside
      // -10000..10000 also fails.
      headerValid = read == 3 && values[1] > values[0] && values[1] > 0.0f && values[2] >= -10000.0f &&
                    values[2] <= 10000.0f;
      // A header that fails leaves the state as it was.
      if (headerValid) {
        state->btime = values[0];
        state->etime = values[1];
        state->f0 = values[2];
      }
      // The header line is never treated as a key line.
      return;
    }
    first = false;
    // After a failed header every remaining line is ignored, and comment lines are always skipped.
    if (!headerValid || words.empty() || tkz::kliv::IsCommentWord(words[0])) return;
    ApplySegmentationKey(words, *state);
  });
  // A file that cannot be opened gives 1, and the state is untouched.
  if (!opened) return 1;
  // An empty file has no header line either.
  if (headerLine && first) return 1;
  // Key lines return no error of their own: once the header is valid, the result is 0.
  return headerValid ? 0 : 1;
}

int ReadKLIVKeyFile(const char* base, const char* extension, KlivLevelFileRecord* record) {
  if (base == nullptr || extension == nullptr || record == nullptr) return -1;
  // Only the level keys are applied, and the reader's result is passed through.
  return tkz::kliv::ReadLevelKeys(std::string(base) + extension, record, tkz::kliv::LevelKeySet::kLevelsOnly);
}

void LoadSegmentationFile(const char* directory, const char* pointerPath, KLIVSampleState* state,
                          KlivLevelFileRecord* record) {
  if (directory == nullptr || pointerPath == nullptr || state == nullptr) return;
  const std::string word = ReadFirstToken(pointerPath);
  // The word names a file beside the pointer file: a path of its own would reach outside the folder.
  if (word.empty() || word == "." || word.find("..") != std::string::npos ||
      word.find_first_of("/\\") != std::string::npos) {
    return;
  }
  // The directory is joined without a separator, so it must already end in one.
  const std::string base = std::string(directory) + word;
  // With ".seg" no header line is expected. The result is ignored, so the level keys are still
  // read when the state could not be filled.
  ReadSegmentationConfig(base.c_str(), ".seg", state);
  if (record != nullptr) ReadKLIVKeyFile(base.c_str(), ".seg", record);
}
