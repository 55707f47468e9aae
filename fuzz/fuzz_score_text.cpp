// Feeds arbitrary bytes to tkz-sing's score-text parser. Whatever it accepts must be notes a note
// message can carry, and written back as text (a flat note's pitch with its "=") must read as the same
// notes; whatever it refuses must name a line that exists (or the whole text).
#include <cstdint>
#include <string>
#include <string_view>

#include "score_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tkz_sing::ScoreParseResult result = tkz_sing::ParseScoreText(text);
  if (!result.ok()) {
    if (!result.notes.empty() || result.errorLine < 0) __builtin_trap();
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (static_cast<size_t>(result.errorLine) > lines) __builtin_trap();
    return 0;
  }
  if (result.notes.empty()) __builtin_trap();
  int previousStart = -1;
  for (const tkz_sing::ScoreNote& note : result.notes) {
    if (note.pitch < 0 || note.pitch > 127) __builtin_trap();
    if (note.startMs <= previousStart || note.startMs > tkz_sing::kMaxStartMs) __builtin_trap();
    if (note.lengthMs <= 0 || note.lengthMs > tkz_sing::kMaxLengthMs) __builtin_trap();
    if (note.phonemes.empty() || note.phonemes.size() > static_cast<size_t>(tkz_sing::kMaxPhonemes)) __builtin_trap();
    size_t characters = 0;
    for (const auto& phoneme : note.phonemes) {
      if (phoneme.empty() || phoneme.size() > static_cast<size_t>(tkz_sing::kMaxPhonemeChars)) __builtin_trap();
      for (char c : phoneme) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
      }
      characters += phoneme.size();
    }
    if (characters > static_cast<size_t>(tkz_sing::kMaxLyricChars)) __builtin_trap();
    previousStart = note.startMs;
  }
  std::string written;
  for (const tkz_sing::ScoreNote& note : result.notes) {
    written += std::to_string(note.pitch) + (note.flat ? "=" : "") + " " + std::to_string(note.startMs) + " " +
               std::to_string(note.lengthMs);
    for (const auto& phoneme : note.phonemes) written += " " + phoneme;
    written += "\n";
  }
  const tkz_sing::ScoreParseResult again = tkz_sing::ParseScoreText(written);
  if (!again.ok() || again.notes.size() != result.notes.size()) __builtin_trap();
  for (size_t i = 0; i < again.notes.size(); ++i) {
    const tkz_sing::ScoreNote& a = again.notes[i];
    const tkz_sing::ScoreNote& b = result.notes[i];
    if (a.pitch != b.pitch || a.flat != b.flat || a.startMs != b.startMs || a.lengthMs != b.lengthMs ||
        a.phonemes != b.phonemes) {
      __builtin_trap();
    }
  }
  return 0;
}
