/*
 * Implements the chunk types of the unit families (stationary, articulation, note, vibrato and
 * voice quality) and registers a factory for each four-character tag. Each unit or part reads and
 * writes its own body fields after the base body, so the two directions must list the same fields
 * in the same order. Units that keep parts by key pitch sort them with a NaN-tolerant order and
 * name each appended part with the smallest unused number. Articulation parts convert between
 * region records and an older index layout chosen by the stream's database version. Vibrato parts
 * own an array of typed sections and a per-region cache of decoded EpR regions.
 */
#include "voicedb/unit_families.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "sms/generic_track.h"
#include "sms/region.h"

namespace TKZ5 {

namespace {

// Parts ordered by ascending key pitch. A key that is not a number sorts last, so that the ordering
// stays a strict weak one whatever a file holds.
bool KeyBefore(const CChunk* a, const CChunk* b) {
  const auto* partA = dynamic_cast<const CDBDataPhUPart*>(a);
  const auto* partB = dynamic_cast<const CDBDataPhUPart*>(b);
  const float keyA = partA != nullptr ? partA->keyPitch : 0.0f;
  const float keyB = partB != nullptr ? partB->keyPitch : 0.0f;
  const bool nanA = std::isnan(keyA);
  const bool nanB = std::isnan(keyB);
  // A child that is not a part counts as key 0. With keys NaN and 100, only the NaN side is set,
  // so 100 sorts first; two NaNs compare false both ways and count as equal.
  if (nanA != nanB) return nanB;
  return !nanA && keyA < keyB;
}

int SortPartsByKey(CChunkArray& phu) {
  // std::sort works on the raw children pointer range, so the parts are reordered in place. The
  // result is 0 whatever the count.
  if (phu.count > 1) std::sort(phu.children, phu.children + phu.count, KeyBefore);
  return 0;
}

// Appends the part, then names it with the smallest number that no other part's name holds.
int AppendNumberedPart(CChunkArray& phu, CChunk* child, int appended) {
  // The base AddChild result is passed back unchanged; when it is negative, or the child is null,
  // the part is not renamed.
  if (appended < 0 || child == nullptr) return appended;
  std::set<long> used;
  for (int i = 0; i < phu.count; ++i) {
    // std::atol reads each other part's name, so a name that does not start with a number counts
    // as 0. The new child is skipped because it is already among the children.
    if (phu.children[i] != nullptr && phu.children[i] != child) used.insert(std::atol(phu.children[i]->GetName()));
  }
  long n = 0;
  while (used.count(n) != 0) ++n;
  // 24 bytes hold any long in decimal with its sign and terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%ld", n);
  child->SetName(text);
  return appended;
}

int FirstLastKey(const CDBDataPhU& phu, float* first, float* last) {
  const CDBDataPhUPart* a = phu.PartAt(0);
  const CDBDataPhUPart* b = phu.PartAt(phu.GetChildCount() - 1);
  // For an empty unit the last index is -1, PartAt returns null, and the outputs are left
  // untouched.
  if (a == nullptr || b == nullptr) return 1;
  *first = a->keyPitch;
  *last = b->keyPitch;
  return 0;
}

}  // namespace

// Rewrites the chunk's header (tag, size, separate, placeholder) and its body at the start of the
// file named by its path. The path text loses its last character, like PartFilePath. "rb+"
// overwrites in place without truncating. An unusable path or a file that does not open still
// returns 0.
int RewriteChunkHead(CChunkArray& chunk) {
  std::string path = chunk.BuildPathText();
  if (path.empty() || path.size() >= tkz::chunk::kMaxChunkPath) return 0;
  path.pop_back();
  FILE* file = std::fopen(path.c_str(), "rb+");
  if (file == nullptr) return 0;
  {
    // The inner block ends the stream's life before fclose.
    ChunkStream stream(file, 0);
    const int64_t keptOffset = chunk.offset;
    // While the body is written, the chunk's offset reads 0; afterwards the old value comes back,
    // so the in-memory position is unchanged.
    chunk.offset = 0;
    stream.Write32(chunk.tag);
    stream.Write32(chunk.size);
    stream.Write32(chunk.separate);
    stream.Write32(chunk.placeholder);
    chunk.WriteBody(stream);
    chunk.offset = keptOffset;
  }
  std::fclose(file);
  return 0;
}

// ---- stationary ---------------------------------------------------------------------------------

CDBVStationaryPhU::CDBVStationaryPhU() : CDBDataPhU(MakeTag("STAu")) {
  separate = 1;
}

int CDBVStationaryPhU::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // Three 32-bit fields in this order; WriteBody mirrors it, so a change must be made in both.
  stream.Read32(phuId);
  stream.Read32(storedValueB);
  stream.Read32(storedValueA);
  return 0;
}

int CDBVStationaryPhU::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Write32(phuId);
  stream.Write32(storedValueB);
  stream.Write32(storedValueA);
  return 0;
}

int CDBVStationaryPhU::AddChild(CChunk* child) {
  // Numbering runs after the base append, so the new part's own name is not counted as taken.
  return AppendNumberedPart(*this, child, CDBDataPhU::AddChild(child));
}

int CDBVStationaryPhU::SortChildren() {
  return SortPartsByKey(*this);
}

int CDBVStationaryPhU::GetFirstLastKey(float* first, float* last) const {
  return FirstLastKey(*this, first, last);
}

int CDBVStationaryPhUPart::ReadBody(ChunkStream& stream) {
  // Part bodies extend the base body by one 32-bit value; when the base fails (no open file),
  // nothing more is read.
  if (CDBDataPhUPart::ReadBody(stream) != 0) return 1;
  stream.Read32(storedValue);
  return 0;
}

int CDBVStationaryPhUPart::WriteBody(ChunkStream& stream) {
  if (CDBDataPhUPart::WriteBody(stream) != 0) return 1;
  stream.Write32(storedValue);
  return 0;
}

// ---- articulation -------------------------------------------------------------------------------

int CDBVArticulation::ReadBody(ChunkStream& stream) {
  // Unlike the unit bodies, the category body returns 0 even when the stream is not open.
  if (stream.IsOpen()) stream.Read32(phonemeIndex);
  return 0;
}

int CDBVArticulation::WriteBody(ChunkStream& stream) {
  if (stream.IsOpen()) stream.Write32(phonemeIndex);
  return 0;
}

int CDBVArticulationTargetPhU::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Read32(phuId);
  stream.Read32(storedValue);
  stream.Read32(aliasFlag);
  stream.Read32(aliasPhonemeIndex);
  stream.Read32(aliasPhuId);
  return 0;
}

int CDBVArticulationTargetPhU::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Write32(phuId);
  stream.Write32(storedValue);
  stream.Write32(aliasFlag);
  stream.Write32(aliasPhonemeIndex);
  stream.Write32(aliasPhuId);
  return 0;
}

int CDBVArticulationTargetPhU::SortChildren() {
  return SortPartsByKey(*this);
}

// Two layouts: a database version above 2 stores explicit region records; 2 or below stores one
// split frame and four mark numbers, from which two records are built.
int CDBVArticulationTargetPhUPart::TransferIndexData(IndexDataTransfer& io) {
  ChunkStream& stream = io.Stream();
  const bool oldLayout = stream.databaseVersion <= 2;
  if (!oldLayout) {
    // The 20 bytes after the offsets and sound fields are sampleDataStart (8), samplePosition (8)
    // and the record count (4). Including them makes the count check cover them too.
    if (TransferOffsetsAndSound(io, 8 + 8 + 4) != 0) return 1;
    io.Field(sampleDataStart);
    io.Field(samplePosition);
    int32_t m = static_cast<int32_t>(regionRecords.size());
    if (!io.Required(m)) return 1;
    if (io.Writing()) {
      // On writing, the records follow the count and the transfer ends here.
      if (m > 0) stream.WriteRecords16(regionRecords.data(), regionRecords.size());
      return 0;
    }
    // A negative count is refused, and all records must lie in the chunk: 16 bytes each, so 3
    // records need 48 bytes.
    if (m < 0 || !stream.Require(uint64_t(m) * sizeof(UnitRegionRecord))) return 1;
    std::vector<UnitRegionRecord> records(static_cast<size_t>(m));
    if (m > 0) stream.ReadRecords16(records.data(), static_cast<size_t>(m));
    // Records are read into a temporary vector, then appended after any already held.
    regionRecords.insert(regionRecords.end(), records.begin(), records.end());
    // One loudness slot is reserved per record, since regionLoudness holds one value per record.
    regionLoudness.reserve(regionRecords.size());
    return 0;
  }
  // The old layout: split frame S, then (after the positions) the first phoneme's mark start and last
  // marked frame, the second's last marked frame and mark start; records hold exclusive ends.
  const UnitRegionRecord none{0, 0, 0, 0};
  const UnitRegionRecord first = !regionRecords.empty() ? regionRecords[0] : none;
  const UnitRegionRecord second = regionRecords.size() > 1 ? regionRecords[1] : none;
  // When writing, the old fields come from the first two records (zeros for a missing one).
  // Inclusive last marked frames are the exclusive ends minus 1, so mark end 40 is stored as 39.
  int32_t split = first.endFrame;
  int32_t firstMarkStart = first.markStart;
  int32_t firstMarkLast = AddFrameNumbers(first.markEnd, -1);
  int32_t secondMarkLast = AddFrameNumbers(second.markEnd, -1);
  int32_t secondMarkStart = second.markStart;
  io.Field(split);
  // 8 bytes for samplePosition plus 16 for the four marks, and 8 more for the two pair values that
  // only an "ARTx" part carries.
  const uint64_t tail = 8 + 16 + (tag == MakeTag("ARTx") ? 8 : 0);
  if (TransferOffsetsAndSound(io, tail) != 0) return 1;
  io.Field(samplePosition);
  io.Field(firstMarkStart);
  io.Field(firstMarkLast);
  io.Field(secondMarkLast);
  io.Field(secondMarkStart);
  if (tag == MakeTag("ARTx")) {
    io.Field(pairValues[0]);
    io.Field(pairValues[1]);
  }
  if (!io.Writing()) {
    // Reading replaces the records with two that split the unit at `split`. frameCount has already
    // been read with the offsets. Example: split 50, frameCount 120, first mark last 39 gives
    // {0,50,start,40} and {50,120,…}.
    regionRecords = {{0, split, firstMarkStart, AddFrameNumbers(firstMarkLast, 1)},
                     {split, frameCount, secondMarkStart, AddFrameNumbers(secondMarkLast, 1)}};
    regionLoudness.reserve(regionRecords.size());
  }
  return 0;
}

// ---- notes --------------------------------------------------------------------------------------

int CDBVNoteToNotePhU::GetSecondKey(int index, float* key) const {
  // A child that is not a note-to-note part gives 1 and leaves the key untouched.
  const auto* part = dynamic_cast<const CDBVNoteToNotePhUPart*>(GetChild(index));
  if (part == nullptr) return 1;
  *key = part->secondKeyPitch;
  return 0;
}

// Both key pitches of each part count. Parts (100,300) and (200,150) give 100 and 300. An empty
// unit leaves FLT_MAX and -FLT_MAX and returns 0.
int CDBVNoteToNotePhU::GetKeyRange(float* lowest, float* highest) const {
  *lowest = FLT_MAX;
  *highest = -FLT_MAX;
  for (int i = 0; i < count; ++i) {
    const auto* part = dynamic_cast<const CDBVNoteToNotePhUPart*>(GetChild(i));
    if (part == nullptr) return 1;
    *lowest = std::min({*lowest, part->keyPitch, part->secondKeyPitch});
    *highest = std::max({*highest, part->keyPitch, part->secondKeyPitch});
  }
  return 0;
}

int CDBVNoteToNotePhUPart::ReadBody(ChunkStream& stream) {
  if (CDBDataPhUPart::ReadBody(stream) != 0) return 1;
  stream.Read32(storedValue1);
  // The second key sits between the two stored values; WriteBody keeps the same order.
  stream.ReadFloat(secondKeyPitch);
  stream.Read32(storedValue2);
  return 0;
}

int CDBVNoteToNotePhUPart::WriteBody(ChunkStream& stream) {
  if (CDBDataPhUPart::WriteBody(stream) != 0) return 1;
  stream.Write32(storedValue1);
  stream.WriteFloat(secondKeyPitch);
  stream.Write32(storedValue2);
  return 0;
}

// ---- vibrato sections ---------------------------------------------------------------------------

CDBVVibratoSection::CDBVVibratoSection() : CChunk(MakeTag("VIs ")), envelope(new CEnvelope()) {}

CDBVVibratoSection::CDBVVibratoSection(const VibratoSectionDescription& description)
    : CChunk(MakeTag("VIs ")), envelope(new CEnvelope()) {
  type = description.type;
  regionIndex = description.regionIndex;
  startTime = description.startTime;
  timeValueB = description.timeValueB;
  position = description.position;
  values[0] = description.value1;
  // values[1] is always 0 here. fieldFlags is set to kAllFields so that every field is written.
  // The envelope is copied only when one is given.
  values[1] = 0;
  for (int i = 0; i < 4; ++i) values[2 + i] = description.values3To6[i];
  values[6] = description.value7;
  values[7] = description.value8;
  if (description.envelope != nullptr) description.envelope->CopyTo(*envelope);
  fieldFlags = kAllFields;
}

int CDBVVibratoSection::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // The flags come first and decide which fields follow. values[i] is gated by kFieldValue1 << i,
  // eight consecutive bits.
  stream.Read32(fieldFlags);
  if (fieldFlags & kFieldRegion) stream.Read32(regionIndex);
  if (fieldFlags & kFieldType) stream.Read8(type);
  if (fieldFlags & kFieldStartTime) stream.ReadDouble(startTime);
  if (fieldFlags & kFieldTimeB) stream.ReadDouble(timeValueB);
  if (fieldFlags & kFieldPosition) stream.ReadFloat(position);
  for (int i = 0; i < 8; ++i) {
    if (fieldFlags & (kFieldValue1 << i)) stream.Read32(values[i]);
  }
  // A failed envelope read returns 1, while WriteBody ignores the envelope's write result.
  if ((fieldFlags & kFieldEnvelope) && envelope->Read(stream) != 0) return 1;
  return 0;
}

int CDBVVibratoSection::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Write32(fieldFlags);
  if (fieldFlags & kFieldRegion) stream.Write32(regionIndex);
  if (fieldFlags & kFieldType) stream.Write8(type);
  if (fieldFlags & kFieldStartTime) stream.WriteDouble(startTime);
  if (fieldFlags & kFieldTimeB) stream.WriteDouble(timeValueB);
  if (fieldFlags & kFieldPosition) stream.WriteFloat(position);
  for (int i = 0; i < 8; ++i) {
    if (fieldFlags & (kFieldValue1 << i)) stream.Write32(values[i]);
  }
  if (fieldFlags & kFieldEnvelope) envelope->Write(stream);
  return 0;
}

int CDBVVibratoSection::ResolveRegion(const CSMSGenericTrack* track) {
  if (track == nullptr) return 1;
  for (int32_t i = 0; i < track->RegionCount(); ++i) {
    // Takes the first region whose start lies within 1e-8 of startTime. When none matches,
    // regionIndex keeps its old value and the result is still 0.
    if (std::fabs(track->StartTime(i) - startTime) <= 1e-8) {
      regionIndex = i;
      break;
    }
  }
  return 0;
}

// ---- vibrato units and parts --------------------------------------------------------------------

CDBVVibratoPhUPart::CDBVVibratoPhUPart() : CDBDataPhUPart(MakeTag("VIBp")), sections(MakeTag("ARR "), 1, 0, 4) {}

CDBVVibratoPhUPart::~CDBVVibratoPhUPart() = default;

int CDBVVibratoPhUPart::ReadBody(ChunkStream& stream) {
  // Regions kept from an earlier body may not be this body's.
  decodedRegions_.clear();
  if (CDBDataPhUPart::ReadBody(stream) != 0) return 1;
  stream.Read32(fieldFlags);
  for (int i = 0; i < 4; ++i) {
    if (fieldFlags & (1 << i)) stream.Read32(optionalValues[i]);
  }
  // A failed stream stops before the sections array is read.
  if (stream.HasFailed()) return 1;
  return sections.Read(stream) != 0 ? 1 : 0;
}

int CDBVVibratoPhUPart::WriteBody(ChunkStream& stream) {
  if (CDBDataPhUPart::WriteBody(stream) != 0) return 1;
  stream.Write32(fieldFlags);
  for (int i = 0; i < 4; ++i) {
    if (fieldFlags & (1 << i)) stream.Write32(optionalValues[i]);
  }
  sections.Write(stream);
  return 0;
}

// Regions are loaded from the EpR track with their frames on first request and owned by the part
// until the next ReadBody clears them. A failed load is not cached, so the next call tries again.
const CSMSRegion* CDBVVibratoPhUPart::DecodedRegion(int32_t regionIndex, ChunkStream& stream) {
  auto found = decodedRegions_.find(regionIndex);
  if (found != decodedRegions_.end()) return found->second.get();
  std::unique_ptr<CSMSRegion> region(LoadTrackRegion(kTrackEpR, regionIndex, 1, stream));
  if (region == nullptr) return nullptr;
  return decodedRegions_.emplace(regionIndex, std::move(region)).first->second.get();
}

CDBVVibratoSection* CDBVVibratoPhUPart::SectionAt(int index) const {
  return dynamic_cast<CDBVVibratoSection*>(sections.GetChild(index));
}

// The part takes ownership: when the add fails, the section is deleted, so the caller must not use
// it afterwards.
int CDBVVibratoPhUPart::AddSection(CDBVVibratoSection* section) {
  if (section == nullptr) return 1;
  if (sections.AddChild(section) < 0) {
    delete section;
    return 1;
  }
  SortSections();
  return 0;
}

void CDBVVibratoPhUPart::SortSections() {
  if (sections.count < 2) return;
  // Sorted by the signed type byte. std::sort is not stable, so sections of one type keep no set
  // order among themselves.
  std::sort(sections.children, sections.children + sections.count, [](const CChunk* a, const CChunk* b) {
    const auto* sa = dynamic_cast<const CDBVVibratoSection*>(a);
    const auto* sb = dynamic_cast<const CDBVVibratoSection*>(b);
    const int ta = sa != nullptr ? static_cast<int8_t>(sa->type) : 0;
    const int tb = sb != nullptr ? static_cast<int8_t>(sb->type) : 0;
    return ta < tb;
  });
}

float CDBVVibratoPhUPart::MeanSectionPosition() const {
  // With no sections the result is 1. Children that are not sections still count in the divisor
  // but add 0.
  if (sections.count < 1) return 1.0f;
  float sum = 0.0f;
  for (int i = 0; i < sections.count; ++i) {
    if (const CDBVVibratoSection* section = SectionAt(i)) sum += section->position;
  }
  return sum / static_cast<float>(sections.count);
}

int32_t CDBVVibratoPhUPart::FirstSectionRegion() const {
  const CDBVVibratoSection* section = SectionAt(0);
  // 1 when there is no first section.
  return section != nullptr ? section->regionIndex : 1;
}

int CDBVVibratoPhUPart::FindSectionByRegion(int32_t region) const {
  // 1 when there are no sections, -1 when none holds that region.
  if (sections.count < 1) return 1;
  for (int i = 0; i < sections.count; ++i) {
    const CDBVVibratoSection* section = SectionAt(i);
    if (section != nullptr && section->regionIndex == region) return i;
  }
  return -1;
}

int CDBVVibratoPhUPart::SectionTypeText(std::string& text) const {
  // Appends one word per section of the three known types without clearing text first. The result
  // is 1 when there are no sections.
  for (int i = 0; i < sections.count; ++i) {
    const CDBVVibratoSection* section = SectionAt(i);
    if (section == nullptr) continue;
    if (section->type == CDBVVibratoSection::kAttack) text += "attack ";
    if (section->type == CDBVVibratoSection::kBody) text += "body ";
    if (section->type == CDBVVibratoSection::kRelease) text += "release ";
  }
  return sections.count > 0 ? 0 : 1;
}

int CDBVVibratoPhUPart::ResolveSectionRegions(const CSMSGenericTrack* track) {
  if (track == nullptr) return 1;
  for (int i = 0; i < sections.count; ++i) {
    if (CDBVVibratoSection* section = SectionAt(i)) section->ResolveRegion(track);
  }
  return 0;
}

int CDBVVibratoPhU::FindSection(uint8_t type, float position, CDBVVibratoPhUPart** part, int* sectionIndex) const {
  if (count < 1) return 1;
  // Only distances below 3e7 can be chosen. *sectionIndex is written on each improvement, *part
  // only at the end.
  float best = 3e7f;
  CDBVVibratoPhUPart* found = nullptr;
  for (int p = 0; p < count; ++p) {
    auto* candidate = dynamic_cast<CDBVVibratoPhUPart*>(GetChild(p));
    if (candidate == nullptr) return 1;
    for (int s = 0; s < candidate->SectionCount(); ++s) {
      const CDBVVibratoSection* section = candidate->SectionAt(s);
      if (section == nullptr || section->type != type) continue;
      const float distance = std::fabs(position - section->position);
      if (distance < best) {
        best = distance;
        *sectionIndex = s;
        found = candidate;
      }
    }
  }
  if (found == nullptr) return 1;
  *part = found;
  return 0;
}

int CDBVVibratoPhU::GetSectionPosition(int partIndex, int sectionIndex, float* position) const {
  const auto* part = dynamic_cast<const CDBVVibratoPhUPart*>(GetChild(partIndex));
  const CDBVVibratoSection* section = part != nullptr ? part->SectionAt(sectionIndex) : nullptr;
  if (section == nullptr) return 1;
  *position = section->position;
  return 0;
}

int CDBVVibratoPhU::CountSectionsOfType(uint8_t type) const {
  int found = 0;
  for (int p = 0; p < count; ++p) {
    const auto* part = dynamic_cast<const CDBVVibratoPhUPart*>(GetChild(p));
    if (part == nullptr) return 1;
    for (int s = 0; s < part->SectionCount(); ++s) {
      const CDBVVibratoSection* section = part->SectionAt(s);
      if (section != nullptr && section->type == type) ++found;
    }
  }
  return found;
}

// The caller's arrays must hold as many entries as CountSectionsOfType reports. They are filled
// part by part, then section by section.
int CDBVVibratoPhU::ListSectionsOfType(uint8_t type, int* partIndexes, int* sectionIndexes) const {
  int found = 0;
  for (int p = 0; p < count; ++p) {
    const auto* part = dynamic_cast<const CDBVVibratoPhUPart*>(GetChild(p));
    if (part == nullptr) return 1;
    for (int s = 0; s < part->SectionCount(); ++s) {
      const CDBVVibratoSection* section = part->SectionAt(s);
      if (section == nullptr || section->type != type) continue;
      partIndexes[found] = p;
      sectionIndexes[found] = s;
      ++found;
    }
  }
  return found;
}

// ---- voice quality ------------------------------------------------------------------------------

CDBVVQMPhU::CDBVVQMPhU() : CDBDataPhU(MakeTag("VQMu")) {
  separate = 1;
}

int CDBVVQMPhU::AddChild(CChunk* child) {
  return AppendNumberedPart(*this, child, CDBDataPhU::AddChild(child));
}

int CDBVVQMPhU::SortChildren() {
  return SortPartsByKey(*this);
}

int CDBVVQMPhU::GetFirstLastKey(float* first, float* last) const {
  return FirstLastKey(*this, first, last);
}

CDBVVQMSample::CDBVVQMSample() : CChunkArray(MakeTag("VQMs"), 1, 0, 4) {
  // The sample starts with an empty name, with separate and placeholder cleared.
  SetName("");
  separate = 0;
  placeholder = 0;
}

int CDBVVQMSample::Write(ChunkStream& stream) {
  // Writes the array with the frames of its "SMS" and "WAV" tracks.
  static const char* const kTracks[] = {"SMS", "WAV"};
  return WriteWithTrackFrames(*this, kTracks, 2, stream);
}

int CDBVVQMSample::ReadBody(ChunkStream& stream) {
  // Returns 0 even when the stream is not open, unlike the part bodies.
  if (!stream.IsOpen()) return 0;
  stream.Read32(valueA);
  stream.Read32(valueB);
  stream.Read64(value8);
  stream.Read16(value16);
  stream.Read32(value32);
  return 0;
}

int CDBVVQMSample::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 0;
  stream.Write32(valueA);
  stream.Write32(valueB);
  stream.Write64(value8);
  stream.Write16(value16);
  stream.Write32(value32);
  return 0;
}

}  // namespace TKZ5

// ---- registry -----------------------------------------------------------------------------------

namespace {

template <class T>
TKZ5::CChunk* Make() {
  // nothrow new makes an allocation failure give null instead of throwing.
  return new (std::nothrow) T();
}

TKZ5::CChunk* MakeOldArticulationPart() {
  // "ARTx" builds the articulation target part under its own tag; TransferIndexData checks that
  // tag for the two extra pair values.
  return new (std::nothrow) TKZ5::CDBVArticulationTargetPhUPart(TKZ5::MakeTag("ARTx"));
}

}  // namespace

// Each tag maps to a factory: tags ending in a space are categories, "u" units, "p" parts, and
// "VIs " and "VQMs" are vibrato sections and voice-quality samples.
TKZ5_REGISTER_CHUNK("STA ", &Make<TKZ5::CDBVStationary>);
TKZ5_REGISTER_CHUNK("STAu", &Make<TKZ5::CDBVStationaryPhU>);
TKZ5_REGISTER_CHUNK("STAp", &Make<TKZ5::CDBVStationaryPhUPart>);
TKZ5_REGISTER_CHUNK("ART ", &Make<TKZ5::CDBVArticulation>);
TKZ5_REGISTER_CHUNK("ARTu", &Make<TKZ5::CDBVArticulationTargetPhU>);
TKZ5_REGISTER_CHUNK("ARTp", &Make<TKZ5::CDBVArticulationTargetPhUPart>);
TKZ5_REGISTER_CHUNK("ARTx", &MakeOldArticulationPart);
TKZ5_REGISTER_CHUNK("NAT ", &Make<TKZ5::CDBVNoteAttack>);
TKZ5_REGISTER_CHUNK("NATu", &Make<TKZ5::CDBVNoteAttackPhU>);
TKZ5_REGISTER_CHUNK("NATp", &Make<TKZ5::CDBVNoteAttackPhUPart>);
TKZ5_REGISTER_CHUNK("NRL ", &Make<TKZ5::CDBVNoteRelease>);
TKZ5_REGISTER_CHUNK("NRLu", &Make<TKZ5::CDBVNoteReleasePhU>);
TKZ5_REGISTER_CHUNK("NRLp", &Make<TKZ5::CDBVNoteReleasePhUPart>);
TKZ5_REGISTER_CHUNK("NTN ", &Make<TKZ5::CDBVNoteToNote>);
TKZ5_REGISTER_CHUNK("NTNu", &Make<TKZ5::CDBVNoteToNotePhU>);
TKZ5_REGISTER_CHUNK("NTNp", &Make<TKZ5::CDBVNoteToNotePhUPart>);
TKZ5_REGISTER_CHUNK("VIB ", &Make<TKZ5::CDBVVibrato>);
TKZ5_REGISTER_CHUNK("VIBu", &Make<TKZ5::CDBVVibratoPhU>);
TKZ5_REGISTER_CHUNK("VIBp", &Make<TKZ5::CDBVVibratoPhUPart>);
TKZ5_REGISTER_CHUNK("VIs ", &Make<TKZ5::CDBVVibratoSection>);
TKZ5_REGISTER_CHUNK("VQM ", &Make<TKZ5::CDBVVQM>);
TKZ5_REGISTER_CHUNK("VQMu", &Make<TKZ5::CDBVVQMPhU>);
TKZ5_REGISTER_CHUNK("VQMp", &Make<TKZ5::CDBVVQMPhUPart>);
TKZ5_REGISTER_CHUNK("VQMs", &Make<TKZ5::CDBVVQMSample>);
