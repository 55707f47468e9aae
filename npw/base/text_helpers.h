#pragma once

// Text and path helpers of the analysis side: lower-cased copies, containment, "key : value" reads
// from text streams, and the folder of the host program.

#include <istream>
#include <string>
#include <string_view>

namespace NPW {

// A copy in which every character went through the C library's lower-casing.
std::string ToLowerCopy(std::string_view text);
// Whether b contains a.
bool StringContains(std::string_view a, std::string_view b);

// Reads the words `key`, ":" and a number from the stream (whitespace-delimited): 0 with *out set when
// all three were read, else 1. Words read before a mismatch stay consumed.
int ReadKeyedFloat(std::string_view key, std::istream& in, float* out);
int ReadKeyedInt(std::string_view key, std::istream& in, int* out);

// The folder of the host program's executable (in the narrow code page; a character without an
// equivalent there becomes a blank), without a trailing separator; empty when unknown.
std::string GetModuleDirectory();

}  // namespace NPW
