#pragma once

// The level key lines shared by the level key file and the segmentation file: "KLIV.speed",
// "KLIV.duration" and the four shapes "KLIV.<reg|timbre|exc|f0>.<lh|lv|rh|rv|top>", each a decimal
// integer stored as its low 8 bits (a word that is not a number stores 0); the level key file also
// takes "ignoreDurationCtrl" (stored as 0 or 1). Comment lines start with "#", "/" or "%".

#include <string>

#include "kliv/db/kliv_key_names.h"

namespace tkz::kliv {

enum class LevelKeySet { kLevelsOnly, kWithDurationSwitch };

// Applies every level key line of the file to record->values: 0, or -1 when the file cannot be
// opened (record unchanged).
int ReadLevelKeys(const std::string& path, KlivLevelKeyRecord* record, LevelKeySet keys);

}  // namespace tkz::kliv
