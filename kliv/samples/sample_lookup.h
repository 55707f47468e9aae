#pragma once

// Finding a sample of a compact KLIV database by side, label path and name, as the loader and the
// segmentation query do: the exact name, else the phoneme map's aliases (the last matching alias
// decides, and a match ends the search), else the samples named "", "multiph" and "F0".
//
//   tkz::kliv::SampleLookup found;
//   if (tkz::kliv::FindSample(db, side, path, "a", found)) use(found.sample, found.label);
//
// Only samples are taken: a child of another class that carries the name asked for is passed over.

#include <cstdint>

#include "kliv/db/kliv_database.h"

namespace tkz::kliv {

struct SampleLookup {
  NPW::CDBKLIVLabel* label = nullptr;
  NPW::CDBKLIVSample* sample = nullptr;
  uint8_t nameSubstituted = 0;  // alias, "" or "multiph"
  uint8_t f0Fallback = 0;       // "F0"
};

// False for a null root or name, a side of 2 or more, a depth outside 1..4, a missing label or sample.
bool FindSample(const NPW::CDBKLIV* root, int side, const KlivLabelPath& path, const char* name, SampleLookup& out);

// The sample's 49 configuration values, or null when its configuration is missing or shorter.
const float* CompleteConfig(const NPW::CDBKLIVSample* sample);

}  // namespace tkz::kliv
