/*
 * Implements a singer's timbre database as a three-level chunk tree. The database holds one model
 * per voiced phoneme, each model holds axis arrays, and each axis array holds timbre frames that
 * own a spectral frame plus two grid coordinates. The database keeps a 256-entry table from
 * phoneme index to child index, so the table depends on the order of the children and on the
 * parent's dictionary; it is refreshed after children are added, removed or read. Synthesis
 * reaches a model through that table, then picks the two frames that bracket a value along an
 * axis, with a blending weight. Frames keep their track sub-chunks as file offsets and load a
 * whole track or a single region from the file on demand.
 */
#include "voicedb/timbre_database.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/phonetic_dictionary.h"

namespace TKZ5 {

// Registers a factory for each tag; nothrow new yields null instead of throwing when allocation
// fails.
TKZ5_REGISTER_CHUNK("TDB ", []() -> CChunk* { return new (std::nothrow) CDBTimbre; });
TKZ5_REGISTER_CHUNK("TMF ", []() -> CChunk* { return new (std::nothrow) CDBTimbreFrame; });
TKZ5_REGISTER_CHUNK("TMM ", []() -> CChunk* { return new (std::nothrow) CDBTimbreModel; });

const char* TimbreAxisName(int32_t code) {
  return code >= 0 && code < kTimbreAxisCount ? kTimbreAxisNames[code] : nullptr;
}

int32_t TimbreAxisCode(const char* name) {
  if (name == nullptr) return -1;
  for (int32_t code = 0; code < kTimbreAxisCount; ++code) {
    // Exact, case-sensitive match against the three names, so "Pitch" gives -1.
    if (std::strcmp(name, kTimbreAxisNames[code]) == 0) return code;
  }
  return -1;
}

// ------------------------------------------------------------------------------------------------
// Axis array

CDBTimbreFrameArray::CDBTimbreFrameArray() : CChunkArray(MakeTag("ARR "), 1, 0, 4) { separate = 1; }

// ------------------------------------------------------------------------------------------------
// Model

CDBTimbreModel::CDBTimbreModel(int32_t phonemeIndexValue) : CChunkArray(kTag, 1, 0, 4) {
  separate = 1;
  phonemeIndex = phonemeIndexValue;
  // Makes one empty axis array per name, in the order pitch, dynamics, opening; an array that the
  // base refuses is deleted here so it does not leak.
  for (const char* name : kTimbreAxisNames) {
    auto* axis = new CDBTimbreFrameArray;
    axis->SetName(name);
    if (AddChild(axis) < 0) delete axis;
  }
}

// Clearing from the last index means each removal leaves the indexes of the remaining children
// unchanged.
int CDBTimbreModel::ReadBody(ChunkStream& stream) {
  // The axis arrays stored in the file take the place of the ones the constructor made.
  while (count > 0) CChunkArray::RemoveChild(count - 1);
  stream.Read32(phonemeIndex);
  return 0;
}

int CDBTimbreModel::WriteBody(ChunkStream& stream) {
  stream.Write32(phonemeIndex);
  return 0;
}

int CDBTimbreModel::AddFrame(CDBTimbreFrame* timbreFrame, const char* axisName) {
  if (axisName == nullptr || timbreFrame == nullptr) return 1;
  if (axisName[0] == '\0') return 0;
  // Any chunk-array child with that name counts as the axis, and no name check is made here, so an
  // array can be created for a name outside the three axes.
  auto* axis = dynamic_cast<CChunkArray*>(FindChild(axisName));
  if (axis == nullptr) {
    auto* made = new (std::nothrow) CDBTimbreFrameArray;
    if (made == nullptr) return 1;
    made->SetName(axisName);
    if (AddChild(made) < 0) {
      delete made;
      return 1;
    }
    axis = made;
  }
  const int slot = axis->AddChild(timbreFrame);
  if (slot < 0) return 1;
  // The smallest number that no other frame of the axis carries as its name.
  std::vector<bool> taken(static_cast<size_t>(axis->count) + 1, false);
  for (int i = 0; i < axis->count; ++i) {
    CChunk* other = axis->GetChild(i);
    if (i == slot || other == nullptr) continue;
    // atoi gives 0 for a name that is not a number, so such a name blocks "0"; negative or
    // too-large numbers are ignored.
    const int number = std::atoi(other->GetName());
    if (number >= 0 && number < static_cast<int>(taken.size())) taken[static_cast<size_t>(number)] = true;
  }
  int number = 0;
  while (taken[static_cast<size_t>(number)]) ++number;
  char name[16];
  std::snprintf(name, sizeof(name), "%d", number);
  timbreFrame->SetName(name);
  return 0;
}

// Codes outside 0..2 have no name and return 0 with nothing marked.
int CDBTimbreModel::DeleteFrame(int32_t axisCode, int32_t index) {
  const char* name = TimbreAxisName(axisCode);
  return name != nullptr ? DeleteFrame(name, index) : 0;
}

int CDBTimbreModel::DeleteFrame(const char* axisName, int32_t index) {
  auto* axis = dynamic_cast<CChunkArray*>(FindChild(axisName));
  if (axis == nullptr || index < 0 || index >= axis->count) return 0;
  // The frame is only marked, so it keeps its index and the indexes of later frames do not shift
  // before the array is written.
  if (CChunk* item = axis->GetChild(index)) item->SetDeleted(1);
  axis->SetModified(1);
  return 0;
}

CDBTimbreFrame* CDBTimbreModel::GetFrame(const char* axisName, int32_t index) const {
  return dynamic_cast<CDBTimbreFrame*>(GetChildItem(axisName, index));
}

int CDBTimbreModel::GetAxisValue(const char* axisName, int32_t index, float& value) const {
  const int32_t code = TimbreAxisCode(axisName);
  if (code < 0) return 0;
  if (dynamic_cast<const CChunkArray*>(FindChild(axisName)) == nullptr) return 1;
  const CDBTimbreFrame* item = GetFrame(axisName, index);
  if (item == nullptr || item->frame == nullptr) return 2;
  const CSMSFrame& spectral = *item->frame;
  // Pitch is read straight from the spectral frame; only the other two axes need the feature
  // block.
  if (code == kTimbreAxisPitch) {
    value = spectral.pitch;
    return 0;
  }
  if (!spectral.Has(FrameBits::kFeatureBlock) || spectral.featureBlock == nullptr) return 2;
  // Only the dynamics and opening codes reach this line, so any code that is not dynamics reads
  // the opening word.
  value = spectral.featureBlock->Word(code == kTimbreAxisDynamics ? kTimbreDynamicsWord : kTimbreOpeningWord);
  return 0;
}

// Index 0 and the last index are the minimum and maximum only after SortAxis has ordered the axis.
int CDBTimbreModel::GetAxisRange(const char* axisName, float& first, float& last) const {
  const int status = GetAxisValue(axisName, 0, first);
  if (status != 0) return status;
  return GetAxisValue(axisName, GetChildCount(axisName) - 1, last);
}

int CDBTimbreModel::SelectFramesByAxis(const char* axisName, float x, CDBTimbreFrame*& frameA,
                                       CDBTimbreFrame*& frameB, float& weight) const {
  // Outputs are cleared first, so a missing or empty axis returns 0 with both frames null and
  // weight 0.
  frameA = nullptr;
  frameB = nullptr;
  weight = 0.0f;
  const auto* axis = dynamic_cast<const CChunkArray*>(FindChild(axisName));
  if (axis == nullptr || axis->count <= 0) return 0;
  const int32_t frameCount = axis->count;
  // The key of frame i is read on demand; v starts at 0 and GetAxisValue leaves it unchanged on
  // failure, so a frame without data counts as key 0. The keys must ascend, as SortAxis leaves
  // them.
  const AscendingBracket bracket = BracketAscending(frameCount, x, [&](int i) {
    float v = 0.0f;
    GetAxisValue(axisName, i, v);
    return v;
  });
  weight = bracket.weight;
  const int32_t f = bracket.lower;
  // frameA stays null when the lower index of the bracket falls outside the array.
  if (f >= 0 && f < frameCount) frameA = GetFrame(axisName, f);
  // The next frame only when it has a share.
  if (weight > 0.0f && f < frameCount - 1) frameB = GetFrame(axisName, f + 1);
  return 0;
}

void CDBTimbreModel::SortAxis(const char* axisName) {
  // Only the three axis names are sortable, because GetAxisValue needs an axis code.
  if (TimbreAxisCode(axisName) < 0) return;
  auto* axis = dynamic_cast<CChunkArray*>(FindChild(axisName));
  if (axis == nullptr || axis->count < 2) return;
  std::vector<std::pair<float, CChunk*>> keyed;
  keyed.reserve(static_cast<size_t>(axis->count));
  for (int i = 0; i < axis->count; ++i) {
    // A frame without a value sorts last, like a value that is not a number.
    float v = NAN;
    GetAxisValue(axisName, i, v);
    // Pointers are collected rather than copied, so the frames themselves and their ownership stay
    // unchanged.
    keyed.emplace_back(v, axis->children[i]);
  }
  // Values that are not numbers go last, so the order stays a strict weak order for any input.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first < b.first;
  });
  // The pointers are permuted in place; no frame is renamed, so names such as "0" and "1" stay
  // with their frames and no longer follow index order.
  for (int i = 0; i < axis->count; ++i) axis->children[i] = keyed[static_cast<size_t>(i)].second;
}

// ------------------------------------------------------------------------------------------------
// Timbre frame

CDBTimbreFrame::CDBTimbreFrame(CSMSFrame* spectral) : CChunkArray(kTag, 1, 0, 4), frame(spectral) {
  // The name holds until AddFrame gives the frame a number within its axis.
  SetName("timbre");
  placeholder = 1;
}

// The timbre frame owns its spectral frame.
CDBTimbreFrame::~CDBTimbreFrame() { delete frame; }

int CDBTimbreFrame::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kNoFile;
  stream.WriteFloat(firstCoordinate);
  stream.WriteFloat(secondCoordinate);
  // A missing spectral frame is replaced by an empty one, so the body always ends with a complete
  // frame chunk.
  if (frame == nullptr) frame = new CSMSFrame;
  frame->Write(stream);
  return 0;
}

int CDBTimbreFrame::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kNoFile;
  stream.ReadFloat(firstCoordinate);
  stream.ReadFloat(secondCoordinate);
  if (frame == nullptr) frame = new CSMSFrame;
  // A frame that cannot be read whole marks the stream, and the array reading this chunk drops it.
  frame->Read(stream);
  return 0;
}

int CDBTimbreFrame::Write(ChunkStream& stream) {
  // Like a unit part: the tracks held in memory write their regions' frames with the array.
  static const char* const kTracks[] = {"EpR", "RES"};
  // The 2 is the number of entries in kTracks.
  return WriteWithTrackFrames(*this, kTracks, 2, stream);
}

std::string CDBTimbreFrame::FilePath() {
  std::string path = BuildPathText();
  // A path at or over the chunk path limit is rejected, not truncated.
  if (path.empty() || path.size() >= tkz::chunk::kMaxChunkPath) return std::string();
  // Only one trailing separator is stripped.
  if (path.back() == '/' || path.back() == '\\') path.pop_back();
  return path;
}

CSMSGenericTrack* CDBTimbreFrame::LoadTrack(const char* name, int loadFrames) {
  CChunk* child = FindChild(name);
  // A sub-chunk with a negative offset has no position in a file and cannot be loaded.
  if (child == nullptr || child->offset < 0) return nullptr;
  const std::string path = FilePath();
  if (path.empty()) return nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  auto* track = new CSMSGenericTrack;
  int status;
  {
    // The stream lives in its own block, so it is destroyed before fclose closes the file
    // underneath it.
    ChunkStream stream(file, 0);
    stream.loadFrames = loadFrames;
    stream.Seek(child->offset);
    status = track->Read(stream);
  }
  std::fclose(file);
  if (status != 0) {
    delete track;
    return nullptr;
  }
  return track;
}

CSMSGenericTrack* CDBTimbreFrame::LoadEpRTrack(int loadFrames) { return LoadTrack("EpR", loadFrames); }

CSMSGenericTrack* CDBTimbreFrame::LoadRESTrack(int loadFrames) { return LoadTrack("RES", loadFrames); }

CSMSRegion* CDBTimbreFrame::LoadTrackRegion(int32_t which, int32_t regionIndex, int loadFrames) {
  if (regionIndex < 0) return nullptr;
  // The track is read without frames, only to find its regions and their offsets; the frames of
  // the chosen region are read below with the caller's flag.
  CSMSGenericTrack* track = LoadTrack(which == 1 ? "RES" : "EpR", 0);
  if (track == nullptr) return nullptr;
  const int32_t regionCount = track->RegionCount();
  if (regionCount <= 0) {
    delete track;
    return nullptr;
  }
  // Example: with 5 regions, index 9 takes region 4.
  const int32_t chosen = regionIndex < regionCount ? regionIndex : regionCount - 1;
  CSMSRegion* region = track->RegionAt(chosen);
  const std::string path = FilePath();
  FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (region == nullptr || file == nullptr) {
    if (file != nullptr) std::fclose(file);
    delete track;
    return nullptr;
  }
  int status;
  {
    ChunkStream stream(file, 0);
    stream.loadFrames = loadFrames;
    // The region is read again from its own offset, this time as the caller's load-frames flag
    // asks.
    stream.Seek(static_cast<CChunk*>(region)->offset);
    status = static_cast<CChunk*>(region)->Read(stream);
  }
  std::fclose(file);
  if (status != 0) {
    delete track;
    return nullptr;
  }
  region->sectionFlags &= static_cast<uint8_t>(~CSMSRegion::kSectionFrames);
  // The region is taken out of the track before the track is deleted, so it outlives the track and
  // passes to the caller.
  track->RemoveRegion(chosen, 0);
  delete track;
  return region;
}

// ------------------------------------------------------------------------------------------------
// Timbre

CDBTimbre::CDBTimbre() : CDBData(kTag) {
  // -1 means no model; every entry starts that way.
  std::fill(std::begin(phonemeTable), std::end(phonemeTable), -1);
}

int CDBTimbre::WriteBody(ChunkStream&) { return 0; }

int CDBTimbre::ReadBody(ChunkStream&) { return 0; }

const CPhoneticDictionary* CDBTimbre::GetDictionary() const {
  // Only a direct parent that is a dictionary source is asked; no further ancestors are searched.
  const auto* owner = dynamic_cast<const CDBDictionarySource*>(parent);
  return owner != nullptr ? owner->GetDictionary() : nullptr;
}

namespace {

// The table maps phoneme indexes 0..255; later phonemes of a larger dictionary get no model.
int32_t MappedPhonemeCount(const CPhoneticDictionary& dictionary) {
  // Example: a dictionary of 300 phonemes maps only 256; a negative count maps none.
  return std::clamp<int32_t>(dictionary.GetPhonemeCount(), 0, CDBTimbre::kTableSize);
}

const char* PhonemeName(const CPhoneticDictionary& dictionary, int32_t p) {
  const PhonemeRecord* record = dictionary.GetRecord(p);
  return record != nullptr ? record->name : nullptr;
}

bool IsUnvoiced(const CPhoneticDictionary& dictionary, int32_t p) {
  const PhonemeRecord* record = dictionary.GetRecord(p);
  return record != nullptr && record->unvoiced != 0;
}

}  // namespace

void CDBTimbre::RebuildPhonemeTable() {
  std::fill(std::begin(phonemeTable), std::end(phonemeTable), -1);
  if (count == 0) return;
  const CPhoneticDictionary* dictionary = GetDictionary();
  if (dictionary == nullptr) return;
  const int32_t phonemeCount = MappedPhonemeCount(*dictionary);
  for (int32_t p = 0; p < phonemeCount; ++p) {
    const char* name = PhonemeName(*dictionary, p);
    if (name == nullptr) continue;
    // The first model with a matching name wins; a later model of the same name is not reached
    // through the table. The cost is phonemes times children.
    for (int i = 0; i < count; ++i) {
      if (dynamic_cast<CDBTimbreModel*>(children[i]) != nullptr && std::strcmp(children[i]->GetName(), name) == 0) {
        phonemeTable[p] = i;
        break;
      }
    }
  }
}

void CDBTimbre::SetParent(CChunkArray* newParent) {
  CDBData::SetParent(newParent);
  const CPhoneticDictionary* dictionary = GetDictionary();
  if (dictionary == nullptr) return;
  const int32_t phonemeCount = MappedPhonemeCount(*dictionary);
  int32_t voiced = 0;
  // Running numbers for voiced phonemes. Example: unvoiced, voiced, voiced give -1, 0, 1. With
  // models present, these are replaced by name right after.
  for (int32_t p = 0; p < phonemeCount; ++p) phonemeTable[p] = IsUnvoiced(*dictionary, p) ? -1 : voiced++;
  if (count > 0) RebuildPhonemeTable();
}

int CDBTimbre::AddChild(CChunk* child) {
  // The table is rebuilt even when the add fails.
  const int result = CDBData::AddChild(child);
  RebuildPhonemeTable();
  return result;
}

int CDBTimbre::RemoveChild(int index) {
  const int result = CDBData::RemoveChild(index);
  RebuildPhonemeTable();
  return result;
}

int CDBTimbre::PostRead(ChunkStream&) {
  // Models in ascending phoneme order; models with equal indexes keep their order. A child that is not
  // a model goes after the models.
  auto key = [](const CChunk* child) {
    const auto* model = dynamic_cast<const CDBTimbreModel*>(child);
    // An int64 key keeps INT64_MAX above every int32 phoneme index, including -1. Example: indexes
    // 5, 2, a non-model and 2 sort to 2, 2, 5, non-model.
    return model != nullptr ? static_cast<int64_t>(model->phonemeIndex) : INT64_MAX;
  };
  if (count > 1) {
    std::stable_sort(children, children + count,
                     [&](const CChunk* a, const CChunk* b) { return key(a) < key(b); });
  }
  // Sorting moved the children, so every table entry must be computed again.
  RebuildPhonemeTable();
  return 0;
}

int CDBTimbre::BuildModels() {
  const CPhoneticDictionary* dictionary = GetDictionary();
  if (dictionary == nullptr) return 0;
  const int32_t phonemeCount = MappedPhonemeCount(*dictionary);
  for (int32_t p = 0; p < phonemeCount; ++p) {
    // Unvoiced and nameless phonemes keep -1.
    phonemeTable[p] = -1;
    if (IsUnvoiced(*dictionary, p)) continue;
    const char* name = PhonemeName(*dictionary, p);
    if (name == nullptr) continue;
    // An existing child with the phoneme's name is reused.
    CChunk* model = FindChild(name);
    if (model == nullptr) {
      auto* made = new (std::nothrow) CDBTimbreModel(p);
      if (made == nullptr) continue;
      made->SetParent(this);
      made->SetName(name);
      // The AddChild override rebuilds the whole table on each add; entry p is then set directly
      // below.
      if (AddChild(made) < 0) {
        delete made;
        continue;
      }
      model = made;
    }
    phonemeTable[p] = IndexOfChild(model);
  }
  return 0;
}

int32_t CDBTimbre::ModelIndexOfPhoneme(int32_t phoneme) const {
  // Out-of-table phonemes give -1, as unmapped ones do.
  if (phoneme < 0 || phoneme >= kTableSize) return -1;
  return phonemeTable[phoneme];
}

CDBTimbreModel* CDBTimbre::GetModel(int32_t index) const { return dynamic_cast<CDBTimbreModel*>(GetChild(index)); }

CDBTimbreModel* CDBTimbre::GetModelOfPhoneme(int32_t phoneme) const {
  return GetModel(ModelIndexOfPhoneme(phoneme));
}

int CDBTimbre::DeleteFrame(int32_t modelIndex, int32_t axisCode, int32_t frameIndex) {
  CDBTimbreModel* model = GetModel(modelIndex);
  // The model's DeleteFrame returns 0 in every case, so 1 only means no model was found.
  if (model == nullptr) return 1;
  return model->DeleteFrame(axisCode, frameIndex);
}

int CDBTimbre::DeleteFrame(int32_t modelIndex, const char* axisName, int32_t frameIndex) {
  CDBTimbreModel* model = GetModel(modelIndex);
  if (model == nullptr) return 1;
  return model->DeleteFrame(axisName, frameIndex);
}

int CDBTimbre::DeleteFrame(const CDBTimbreModel* model, int32_t axisCode, int32_t frameIndex) {
  // A null model is passed on as index -1.
  return DeleteFrame(model != nullptr ? IndexOfChild(model) : -1, axisCode, frameIndex);
}

int CDBTimbre::DeleteFrame(const CDBTimbreModel* model, const char* axisName, int32_t frameIndex) {
  return DeleteFrame(model != nullptr ? IndexOfChild(model) : -1, axisName, frameIndex);
}

int CDBTimbre::DeleteFrame(TimbrePhoneme phoneme, int32_t axisCode, int32_t frameIndex) {
  // Checks the bounds before indexing the table; a phoneme without a model passes -1 on.
  if (phoneme.index < 0 || phoneme.index >= kTableSize) return 1;
  return DeleteFrame(phonemeTable[phoneme.index], axisCode, frameIndex);
}

int CDBTimbre::DeleteFrame(TimbrePhoneme phoneme, const char* axisName, int32_t frameIndex) {
  if (phoneme.index < 0 || phoneme.index >= kTableSize) return 1;
  return DeleteFrame(phonemeTable[phoneme.index], axisName, frameIndex);
}

}  // namespace TKZ5
