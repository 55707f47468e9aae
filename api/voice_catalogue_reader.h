#pragma once

// Reads the host's voice catalogue into the list of voice requests that the voice registry keeps:
// per voice of kind 0 its two ids, the values of its parameters "bre", "bri", "cle", "gen" and "ope"
// and the first 16 characters of its name.
//
//   VoiceRequestTable requests;
//   if (ReadVoiceCatalogue(catalogue, requests)) HandOver(requests);
//
// Guarantees: one record per catalogue index, all zero for an entry that is missing, has a negative
// id or has no parameter list; no catalogue answer can make it read or write out of bounds. A count
// beyond what bank and program can address is refused like a count of 0. The zero records take no
// memory: the table keeps only the records of voices the catalogue hands out.

#include "voicedb/singer_tables.h"

namespace TKZ5 {

class HostVoiceCatalogue;

// False for a null catalogue or a count of 0 or less (or too large); otherwise true with one record
// per voice.
bool ReadVoiceCatalogue(HostVoiceCatalogue* catalogue, VoiceRequestTable& requests);

}  // namespace TKZ5
