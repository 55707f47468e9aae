/*
 * Reads and writes the "SMS2" container: a collection chunk holding "GEN " element chunks, each
 * owning the tracks its mode byte calls for. A body is a reserved index region, the element count,
 * the element bodies with their tracks, then every element's frames; the index is filled in last
 * by seeking back. Reading follows the same order and also accepts an older "FORM" layout holding
 * one element and no index. Save, Load and SaveSMSFrameCollection wrap this in file handling; with
 * keepOpen, a successful load hands the open file to the caller.
 */
#include "npw/sms/sms_collection.h"

#include <cstdio>
#include <new>

#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "sms/collection_file.h"
#include "sms/owned_list.h"

namespace NPW {

namespace owned_list = tkz::sms::owned_list;

namespace {

// A stored element is at least a chunk header and its mode byte.
constexpr uint64_t kMinElementChunkBytes = 8 + 1;
// Reading renames FORM to "SMS ", so afterwards the tag is one of the two current ids or an
// unknown one.
constexpr uint32_t kTagSMS2 = MakeTag("SMS2");
constexpr uint32_t kTagSMS = MakeTag("SMS ");
constexpr uint32_t kTagFORM = MakeTag("FORM");

// Mode 1 holds one track, 2 two and 3 four. Any other mode holds none, so WriteBody stops after
// the mode byte and ReadBody reads no tracks.
int32_t TracksForMode(uint8_t mode) { return mode == 1 ? 1 : mode == 2 ? 2 : mode == 3 ? 4 : 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Element

CSMSGeneric::CSMSGeneric() : CChunk(MakeTag("GEN ")) {}

// The element owns its tracks and deletes them here. A borrowed track must be detached first, as
// SaveSMSFrameCollection does.
CSMSGeneric::~CSMSGeneric() { ClearTracks(1); }

CChunk* CSMSGeneric::Create(uint32_t) { return new (std::nothrow) CSMSGeneric(); }

CSMSGenericTrack* CSMSGeneric::NewTrack() { return owned_list::Create(tracks, -1); }

// 0 on success and kBadIndex when owned_list rejects the call; insert, replace and remove below
// follow the same pattern.
int CSMSGeneric::AddTrack(CSMSGenericTrack* track) { return owned_list::Insert(tracks, -1, track) ? 0 : kBadIndex; }

int CSMSGeneric::InsertTrack(int32_t index, CSMSGenericTrack* track) {
  return owned_list::Insert(tracks, index, track) ? 0 : kBadIndex;
}

int CSMSGeneric::SetTrack(int32_t index, CSMSGenericTrack* track) {
  return owned_list::Replace(tracks, index, track) ? 0 : kBadIndex;
}

CSMSGenericTrack* CSMSGeneric::GetTrack(int32_t index) const { return owned_list::At(tracks, index); }

int CSMSGeneric::RemoveTrack(int32_t index, int deleteTrack) {
  return owned_list::Remove(tracks, index, deleteTrack != 0) ? 0 : kBadIndex;
}

int CSMSGeneric::ClearTracks(int deleteTracks) {
  owned_list::Clear(tracks, deleteTracks != 0);
  return 0;
}

// Counts tracks from the mode, not the tracks actually held.
int32_t CSMSGeneric::GetTrackCountForMode() const { return TracksForMode(mode); }

int64_t CSMSGeneric::GetIndexSize() const {
  int64_t size = 0;
  for (const CSMSGenericTrack* track : tracks) size += track->GetIndexSize();
  return size;
}

// Returns 1 without an open stream and 3 without tracks. Each track's own result is ignored here,
// unlike ReadFrames, which stops at the first failure.
int CSMSGeneric::WriteFrames(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  if (tracks.empty()) return 3;
  for (CSMSGenericTrack* track : tracks) track->WriteFrames(stream);
  return 0;
}

int CSMSGeneric::ReadFrames(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  if (tracks.empty()) return 3;
  for (CSMSGenericTrack* track : tracks) {
    if (track->ReadFrames(stream) != 0) return 1;
  }
  return 0;
}

int CSMSGeneric::LabelFrames(const CodebookSet* codebooks) {
  if (codebooks == nullptr) return 0;
  for (CSMSGenericTrack* track : tracks) track->LabelFrames(codebooks);
  return 0;
}

// The mode byte is written before the mode is checked, so an unmapped mode leaves that byte in the
// stream and returns 3. Tracks beyond the mode's count are not written, and a shorter list writes
// only what it has.
int CSMSGeneric::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  if (tracks.empty()) return 2;
  stream.Write8(mode);
  const int32_t wanted = TracksForMode(mode);
  if (wanted == 0) return 3;
  for (int32_t i = 0; i < wanted && i < GetTrackCount(); ++i) tracks[static_cast<size_t>(i)]->Write(stream);
  return 0;
}

int CSMSGeneric::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  // Held tracks are deleted first, so reading twice does not accumulate tracks.
  ClearTracks(1);
  if (stream.Read8(mode) != 1) return 0;  // an element without its mode byte holds no track
  const int32_t wanted = TracksForMode(mode);
  for (int32_t i = 0; i < wanted; ++i) {
    auto* track = new (std::nothrow) CSMSGenericTrack();
    if (track == nullptr) return 1;
    // A track that fails to read is deleted rather than kept half-read, and the stream is marked
    // failed so the caller sees the error.
    if (track->Read(stream) != 0) {
      delete track;
      stream.MarkFailed();
      return 1;
    }
    tracks.push_back(track);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Collection

CSMSCollection::CSMSCollection() : CChunk(kTagSMS2) {}

// The collection owns its elements: destroying it deletes them and, through them, their tracks.
CSMSCollection::~CSMSCollection() { ClearElements(); }

CChunk* CSMSCollection::Create(uint32_t) { return new (std::nothrow) CSMSCollection(); }

CSMSGeneric* CSMSCollection::InsertGeneric(int32_t index) { return owned_list::Create(elements, index); }

int CSMSCollection::InsertElement(int32_t index, CSMSGeneric* element) {
  return owned_list::Insert(elements, index, element) ? 0 : 1;
}

int CSMSCollection::SetElement(int32_t index, CSMSGeneric* element) {
  return owned_list::Replace(elements, index, element) ? 0 : 1;
}

CSMSGeneric* CSMSCollection::GetElement(int32_t index) const { return owned_list::At(elements, index); }

CSMSGenericTrack* CSMSCollection::GetTrack(int32_t elementIndex, int32_t trackIndex) const {
  const CSMSGeneric* element = GetElement(elementIndex);
  return element != nullptr ? element->GetTrack(trackIndex) : nullptr;
}

int CSMSCollection::RemoveElement(int32_t index, int deleteElement) {
  return owned_list::Remove(elements, index, deleteElement != 0) ? 0 : 1;
}

int CSMSCollection::ClearElements() {
  owned_list::Clear(elements, true);
  return 0;
}

std::vector<CSMSGeneric*> CSMSCollection::WrittenElements() const {
  // -1 selects every element, a valid index selects just that one, and anything else selects none.
  // Index size, track count and the body all follow this choice.
  if (selectedElement == -1) return elements;
  if (selectedElement >= 0 && selectedElement < GetElementCount()) {
    return {elements[static_cast<size_t>(selectedElement)]};
  }
  return {};
}

int64_t CSMSCollection::GetIndexSize() const {
  // Starts at 4 for the track count stored at the head of the index, then adds each written
  // element's share.
  int64_t size = 4;
  for (const CSMSGeneric* element : WrittenElements()) size += element->GetIndexSize();
  return size;
}

int32_t CSMSCollection::GetTrackCount() const {
  int32_t count = 0;
  for (const CSMSGeneric* element : WrittenElements()) count += element->GetTrackCountForMode();
  return count;
}

int CSMSCollection::LabelFrames(const CodebookSet* codebooks) {
  if (codebooks == nullptr) return 0;
  for (CSMSGeneric* element : elements) element->LabelFrames(codebooks);
  return 0;
}

int CSMSCollection::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  const std::vector<CSMSGeneric*> written = WrittenElements();
  const int64_t length = GetIndexSize();
  // A length above INT32_MAX does not fit the 32-bit field, so nothing after it is written.
  if (length > INT32_MAX) return 1;
  stream.Write32(static_cast<int32_t>(length));
  stream.owner = this;
  // The index region is reserved here: its position is remembered, a buffer of length bytes is
  // prepared, and the stream skips over it. The buffer is copied into the gap only after elements
  // and frames are written, and then the stream returns to the end.
  const int64_t indexAt = stream.GetPosition();
  index.Reset(static_cast<size_t>(length));
  stream.Seek(indexAt + length);
  index.PutValue(GetTrackCount());
  // The count is written whenever the collection has elements, even when the selection writes none
  // of them. An empty collection stores no count, which ReadBody accepts.
  if (!elements.empty()) {
    stream.Write32(static_cast<int32_t>(written.size()));
    for (CSMSGeneric* element : written) element->Write(stream);
  }
  // Frames follow all element bodies so that reading can take every header first.
  for (CSMSGeneric* element : written) {
    if (!element->tracks.empty()) element->WriteFrames(stream);
  }
  const int64_t end = stream.GetPosition();
  stream.Seek(indexAt);
  stream.WriteBytes(index.Data(), index.Size());
  stream.Seek(end);
  return 0;
}

int CSMSCollection::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.owner = this;
  // Legacy FORM data skips a 4-byte value and reads exactly one element. An unknown tag is
  // reported on stderr and then read as the current layout.
  if (tag == kTagFORM) {
    stream.legacyForm = 1;
    tag = kTagSMS;
  } else if (tag == kTagSMS || tag == kTagSMS2) {
    stream.legacyForm = 0;
  } else {
    std::fprintf(stderr, "Error! Unknown file format with id %c%c%c%c\n", static_cast<char>(tag & 0xff),
                 static_cast<char>((tag >> 8) & 0xff), static_cast<char>((tag >> 16) & 0xff),
                 static_cast<char>((tag >> 24) & 0xff));
    stream.legacyForm = 0;
  }
  stream.formatId = tag;
  index.Clear();
  int32_t count = 1;
  if (stream.legacyForm != 0) {
    int32_t ignored = 0;
    if (stream.Read32(ignored) != 4) return 1;
  } else {
    int32_t length = 0;
    // A negative length, or one the stream cannot supply, fails before the index buffer is sized
    // from it.
    if (stream.Read32(length) != 4 || length < 0 || !stream.Require(static_cast<uint64_t>(length))) {
      stream.MarkFailed();
      return 1;
    }
    if (length != 0) {
      index.Reset(static_cast<size_t>(length));
      if (stream.ReadBytes(index.Data(), index.Size()) != index.Size()) return 1;
    }
    // A collection without elements stores no count: the chunk ends here.
    count = 0;
    stream.Read32(count);
    // Each element takes at least 9 bytes, so 1000 elements need 9000. A count the stream cannot
    // hold is rejected before any element is allocated.
    if (count < 0 || !stream.Require(static_cast<uint64_t>(count) * kMinElementChunkBytes)) {
      stream.MarkFailed();
      return 1;
    }
  }
  // Skips the 4-byte track count at the head of the index.
  if (!index.Empty()) index.Seek(4);
  // New elements are appended after any already held, and only the new ones have their frames
  // read.
  const size_t first = elements.size();
  for (int32_t i = 0; i < count; ++i) {
    auto* element = new (std::nothrow) CSMSGeneric();
    if (element == nullptr) return 1;
    if (element->Read(stream) != 0) {
      delete element;
      stream.MarkFailed();
      return 1;
    }
    elements.push_back(element);
  }
  // Frames come after all element bodies, matching WriteBody's order. Elements without tracks have
  // no frames.
  for (size_t e = first; e < elements.size(); ++e) {
    if (elements[e]->tracks.empty()) continue;
    if (elements[e]->ReadFrames(stream) != 0) {
      stream.MarkFailed();
      return 1;
    }
  }
  return 0;
}

int CSMSCollection::Save(const char* path, int keepOpen, FILE** file, uint64_t componentMask) {
  // Save always writes every element, clearing any earlier selection.
  selectedElement = -1;
  return tkz::sms::WriteCollectionFile(path, keepOpen, file, kNoFile, [&](FILE* out) {
    ChunkStream stream(out, 0);
    stream.componentMask = componentMask;
    stream.formatId = kTagSMS2;
    stream.indexed = 0;
    stream.loadFrames = 1;
    stream.trackCounter = 0;
    stream.deferFrames = keepOpen;
    // Success needs both a 0 from Write and no failed write on the stream.
    return Write(stream) == 0 && !stream.HasWriteFailed();
  });
}

int CSMSCollection::Load(const char* path) { return Load(path, 0, nullptr); }

int CSMSCollection::ReadFile(FILE* file, int keepOpen) {
  if (file == nullptr) return kNoFile;
  int result;
  {
    ChunkStream stream(file, 0);
    stream.componentMask = FullComponentMask;
    stream.formatId = kTagSMS2;
    stream.indexed = 0;
    stream.loadFrames = 1;
    stream.deferFrames = keepOpen;
    // A file of an unknown format is read on (whatever it holds is kept) but not reported as loaded.
    result = Read(stream) != 0 || stream.HasFailed() || (tag != kTagSMS2 && tag != kTagSMS) ? 1 : 0;
  }
  // With keepOpen, tracks may keep the file as their frame source. Load closes the file after a
  // failed read, so those sources are cleared here.
  if (keepOpen != 0 && result != 0) {
    // Stubs of a file that could not be read must not be loaded from it.
    for (CSMSGeneric* element : elements) {
      for (CSMSGenericTrack* track : element->tracks) track->SetFrameSource(nullptr);
    }
  }
  return result;
}

int CSMSCollection::Load(const char* path, int keepOpen, FILE** file) {
  if (file != nullptr) *file = nullptr;
  // Lazy frames need the file for as long as the collection lives: only a caller that takes it may
  // ask for them.
  if (file == nullptr) keepOpen = 0;
  // A null path or a file that will not open gives kNoFile, with *file left null.
  FILE* opened = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (opened == nullptr) return kNoFile;
  const int result = ReadFile(opened, keepOpen);
  // The file goes to the caller only when it was kept open and the read succeeded; otherwise it is
  // closed here.
  if (keepOpen != 0 && result == 0) {
    if (file != nullptr) *file = opened;
  } else {
    std::fclose(opened);
  }
  return result;
}

int CSMSCollection::SaveSMSFrameCollection(const char* path, CSMSGenericTrack* track, uint64_t componentMask,
                                           int keepOpen, FILE** file) {
  if (track == nullptr) return 1;
  CSMSCollection collection;
  // A temporary one-element collection in mode 1 carries the caller's track through Save.
  CSMSGeneric* element = collection.InsertGeneric(0);
  if (element == nullptr) return 0;
  element->mode = 1;
  element->AddTrack(track);
  const int result = collection.Save(path, keepOpen, file, componentMask);
  element->ClearTracks(0);  // the track stays the caller's
  return result;
}

}  // namespace NPW

NPW_REGISTER_CHUNK("GEN ", &NPW::CSMSGeneric::Create);
NPW_REGISTER_CHUNK("SMS2", &NPW::CSMSCollection::Create);
