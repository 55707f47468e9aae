/*
 * Finds a sample under a database label chosen by side and path, trying the exact name, then the
 * phoneme map's aliases, then the fixed names "", "multiph" and "F0". The two flags of
 * SampleLookup record which kind of substitute was taken. CompleteConfig hands out a sample's
 * configuration values only when every key is present.
 */
#include "kliv/samples/sample_lookup.h"

#include <cstring>

#include "kliv/db/kliv_key_names.h"

namespace tkz::kliv {

namespace {

// The first sample among the label's children with exactly that name.
NPW::CDBKLIVSample* SampleNamed(const NPW::CDBKLIVLabel& label, const char* name) {
  // Null children and children with another name are skipped, and so is a child with the right
  // name that is not a sample, so the search goes on past it.
  for (int i = 0; i < label.GetChildCount(); ++i) {
    NPW::CChunk* child = label.GetChild(i);
    if (child == nullptr || std::strcmp(child->GetName(), name) != 0) continue;
    if (auto* sample = dynamic_cast<NPW::CDBKLIVSample*>(child)) return sample;
  }
  return nullptr;
}

}  // namespace

bool FindSample(const NPW::CDBKLIV* root, int side, const KlivLabelPath& path, const char* name, SampleLookup& out) {
  // A negative side is not refused here; it goes on to FindLabel.
  if (root == nullptr || name == nullptr || side >= 2) return false;
  NPW::CDBKLIVLabel* label = root->FindLabel(side, path);
  if (label == nullptr) return false;
  SampleLookup found;
  found.label = label;
  found.sample = SampleNamed(*label, name);
  if (found.sample == nullptr) {
    // This becomes true for any matching alias, even one whose target sample is missing, and it
    // then decides the outcome alone.
    bool aliasMatched = false;
    if (const NPW::CDBKLIVPhmap* phmap = label->GetPhmap()) {
      // In each entry, element 0 is the real sample name and elements 1 onward are its aliases.
      for (const auto& entry : phmap->entries) {
        for (size_t i = 1; i < entry.size(); ++i) {
          if (entry[i] != name) continue;
          aliasMatched = true;
          // Nothing breaks the loops, so a later match overwrites an earlier one, with null as
          // well.
          found.sample = SampleNamed(*label, entry[0].c_str());
        }
      }
    }
    if (aliasMatched) {
      // A matched alias without a sample fails at once; the fixed fallback names are not tried.
      if (found.sample == nullptr) return false;
      found.nameSubstituted = 1;
    } else if ((found.sample = SampleNamed(*label, "")) != nullptr ||
               (found.sample = SampleNamed(*label, "multiph")) != nullptr) {
      found.nameSubstituted = 1;
    } else if ((found.sample = SampleNamed(*label, "F0")) != nullptr) {
      found.f0Fallback = 1;
    } else {
      return false;
    }
  }
  // The caller's record is written only on success and is left as it was on any failure.
  out = found;
  return true;
}

const float* CompleteConfig(const NPW::CDBKLIVSample* sample) {
  const NPW::CDBKLIVConfig* config = sample != nullptr ? sample->GetConfig() : nullptr;
  // Configurations with fewer than kKlivKeyCount values count as missing.
  if (config == nullptr || config->values.size() < static_cast<size_t>(kKlivKeyCount)) return nullptr;
  return config->values.data();
}

}  // namespace tkz::kliv
