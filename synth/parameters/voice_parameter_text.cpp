#include "synth/parameters/voice_parameter_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace TKZ5 {

namespace {

constexpr const char* kDelimiters = "; =\r\n";

bool IsDelimiter(char c) { return c == '\0' || std::strchr(kDelimiters, c) != nullptr; }

// The tokens of one line (the line ends at its first terminator).
void SplitLine(std::string_view line, std::vector<std::string>& tokens) {
  tokens.clear();
  size_t i = 0;
  const size_t end = std::min(line.size(), line.find('\0'));
  while (i < end) {
    while (i < end && IsDelimiter(line[i])) ++i;
    const size_t start = i;
    while (i < end && !IsDelimiter(line[i])) ++i;
    if (i > start) tokens.emplace_back(line.substr(start, i - start));
  }
}

// Index of the keyword among the names, or -1.
int FindKeyword(const std::string& token, const char* const* names, int count) {
  for (int id = 0; id < count; ++id) {
    if (names[id] != nullptr && token == names[id]) return id;
  }
  return -1;
}

bool UsableSampleIndex(double index) {
  return std::isfinite(index) && index >= 0.0 && index <= kParameterTextMaxSampleIndex;
}

// Sets (index, value) pairs on a sampled list; an index more than one below the next pair's is
// followed by every whole index up to the next one, interpolated linearly between the two values.
void SetSampledPairs(VoiceParameterSet& set, int id, const std::vector<double>& numbers) {
  const size_t pairs = numbers.size() / 2;
  for (size_t k = 0; k < pairs; ++k) {
    const double index = numbers[2 * k];
    const float value = static_cast<float>(numbers[2 * k + 1]);
    if (!UsableSampleIndex(index)) continue;
    if (k + 1 < pairs && UsableSampleIndex(numbers[2 * k + 2]) && numbers[2 * k + 2] > index + 1.0) {
      const double next = numbers[2 * k + 2];
      const float nextValue = static_cast<float>(numbers[2 * k + 3]);
      for (double j = index; j < next; j += 1.0) {
        const float t = static_cast<float>((j - index) / (next - index));
        set.SetParameter(id, value + (nextValue - value) * t, j);
      }
    } else {
      set.SetParameter(id, value, index);
    }
  }
}

}  // namespace

int ReadVoiceParameterText(const uint8_t* kind, std::string_view text, const char* const* keywordNames,
                           const uint8_t* valueKinds, int keywordCount, VoiceParameterSetList* list) {
  if (list == nullptr || keywordNames == nullptr || valueKinds == nullptr || keywordCount <= 0) return 0;
  const bool store = kind != nullptr && *kind == VoiceParameterSetList::kParameterSets;
  std::vector<bool> curveMet(static_cast<size_t>(keywordCount), false);
  std::vector<std::string> tokens;
  std::vector<double> numbers;
  bool assigned = false;     // a value line has been met in the text
  bool blockEnded = false;   // an empty line followed it

  size_t position = 0;
  while (position < text.size()) {
    // One line: up to and including its line feed, at most the line length.
    const size_t rest = text.size() - position;
    size_t length = std::min(rest, kParameterTextLineLength);
    const size_t feed = text.substr(position, length).find('\n');
    if (feed != std::string_view::npos) length = feed + 1;
    const std::string_view line = text.substr(position, length);
    position += length;

    if (line[0] == '\0' || line[0] == '\r' || line[0] == '\n') {
      if (assigned) blockEnded = true;
      continue;
    }
    if (line[0] == '/') continue;

    SplitLine(line, tokens);
    if (tokens.empty()) continue;
    const int id = FindKeyword(tokens[0], keywordNames, keywordCount);
    if (id < 0 || tokens.size() < 2) continue;
    const size_t valueCount = std::min(tokens.size() - 1, kParameterTextMaxTokens);

    if (blockEnded) {
      list->Append();
      blockEnded = false;
    }
    assigned = true;
    VoiceParameterSet* set = store ? list->CurrentSet() : nullptr;
    if (set == nullptr) continue;

    switch (valueKinds[id]) {
      case kParameterScalar:
        set->SetParameter(id, static_cast<float>(std::atof(tokens[1].c_str())), kEnvelopeWholeCurve);
        break;
      case kParameterText:
        set->SetStringParameter(id, tokens[valueCount].c_str());
        break;
      case kParameterCurve:
      case kParameterSampledList: {
        numbers.clear();
        for (size_t i = 1; i <= valueCount; ++i) numbers.push_back(std::atof(tokens[i].c_str()));
        // Equal successive positions would make one point replace the other.
        for (size_t i = 2; i < numbers.size(); i += 2) {
          if (numbers[i] == numbers[i - 2]) numbers[i] += 0.000001;
        }
        if (numbers.size() == 1) {
          set->SetParameter(id, static_cast<float>(numbers[0]), kEnvelopeWholeCurve);
        } else if (valueKinds[id] == kParameterCurve) {
          if (!curveMet[id]) set->SetParameter(id, static_cast<float>(numbers[1]), kEnvelopeWholeCurve);
          for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
            set->SetParameter(id, static_cast<float>(numbers[i + 1]), numbers[i]);
          }
        } else {
          SetSampledPairs(*set, id, numbers);
        }
        curveMet[id] = true;
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

}  // namespace TKZ5
