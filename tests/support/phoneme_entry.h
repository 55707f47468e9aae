#pragma once

// One syllable of a real-time lyric for tests and benchmarks, from its phoneme names:
//
//   const TKZ5::PhonemeEntry lyric[2] = {tkz::test::MakePhonemeEntry({"k", "a"}), tkz::test::MakePhonemeEntry({"s", "o"})};
//
// Guarantees: names longer than an entry holds are cut to 16 characters, and names past the 32 an
// entry holds are left out; flags are 0.

#include <cstring>
#include <initializer_list>

#include "tkz/tkz.h"

namespace tkz::test {

inline TKZ5::PhonemeEntry MakePhonemeEntry(std::initializer_list<const char*> names) {
  TKZ5::PhonemeEntry entry{};
  for (const char* name : names) {
    if (entry.count >= TKZ5::PhonemeEntry::kMaxPhonemes) break;
    std::strncpy(entry.phonemes[entry.count++], name, TKZ5::PhonemeEntry::kPhonemeChars - 1);
  }
  return entry;
}

}  // namespace tkz::test
