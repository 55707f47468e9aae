#pragma once

// The text forms of a KLIV sample's settings: a segmentation file (".seg") with the sample's switches
// and boundaries, the level keys in the same file, and a pointer file whose first word names it.
//
//   KLIVSampleState state;
//   KlivLevelFileRecord levels;
//   LoadSegmentationFile("/voices/alto/", "/voices/alto/a.ptr", &state, &levels);
//
// Lines are split at white space; the first word is the key (comments start with "#", "/" or "%");
// values follow on the same line; keys are case-sensitive. Files are outside data: any content is
// survived and no value sizes anything.

#include "kliv/db/kliv_key_names.h"
#include "kliv/samples/kvrna_handle.h"

// The record the level keys of a segmentation file fill (the level values after 12 leading bytes that
// the reader leaves alone; "ignoreDurationCtrl" is not among its keys).
using KlivLevelFileRecord = KlivLevelKeyRecord;

// Reads the pointer file's first word and, when there is one, the segmentation file directory + word +
// ".seg" into the state and (when given) the level record. The word must be a plain file name: one with
// a separator or ".." is refused (nothing is read).
void LoadSegmentationFile(const char* directory, const char* pointerPath, KLIVSampleState* state,
                          KlivLevelFileRecord* record);
// Applies the segmentation keys of base + extension to the state: 0, or 1 when the file cannot be
// opened or, for an extension other than ".seg", its header line (btime etime f0) is invalid (nothing
// is then stored).
int ReadSegmentationConfig(const char* base, const char* extension, KLIVSampleState* state);
// Applies the level keys of base + extension to the record: 0, or -1 when the file cannot be opened.
int ReadKLIVKeyFile(const char* base, const char* extension, KlivLevelFileRecord* record);
