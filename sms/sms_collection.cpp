/*
 * Owns a list of generic elements and stores them as a collection chunk whose body opens with a
 * frame index. ReadBody loads the index bytes, appends the stored elements and then has each new
 * element read its frames through the index. WriteBody leaves a gap for the index and writes the
 * elements. It then runs a second pass with indexing_ set, in which the elements emit index
 * records and frame entries through PutIndex and AppendIndexEntry, and finally seeks back to fill
 * the gap. The selection field, which WriteToFile sets, decides which elements are written.
 */
#include "sms/sms_collection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sms/frame.h"
#include "sms/generic_track.h"
#include "sms/collection_file.h"
#include "sms/owned_list.h"

namespace TKZ5 {

namespace {

// A stored element is at least a chunk header: a stored element count is checked against it.
constexpr uint64_t kMinStoredElementBytes = 8;

}  // namespace

CSMSCollection::CSMSCollection() : CChunk(kTag) {}

// The elements are owned, so destruction deletes them.
CSMSCollection::~CSMSCollection() { ClearElements(1); }

CChunk* CSMSCollection::Create() { return new (std::nothrow) CSMSCollection(); }

void CSMSCollection::AddElement(CSMSGeneric* element) {
  if (element != nullptr) elements.push_back(element);
}

int CSMSCollection::InsertElement(int32_t index, CSMSGeneric* element) {
  return owned_list::Insert(elements, index, element) ? 0 : kBadIndex;
}

CSMSGeneric* CSMSCollection::CreateElement(int32_t index) { return owned_list::Create(elements, index); }

int CSMSCollection::RemoveElement(int32_t index, int deleteElement) {
  return owned_list::Remove(elements, index, deleteElement != 0) ? 0 : kBadIndex;
}

int CSMSCollection::ReplaceElement(int32_t index, CSMSGeneric* element) {
  return owned_list::Replace(elements, index, element) ? 0 : kBadIndex;
}

void CSMSCollection::ClearElements(int deleteElements) { owned_list::Clear(elements, deleteElements != 0); }

CSMSGeneric* CSMSCollection::ElementAt(int32_t index) const { return owned_list::At(elements, index); }

CSMSGeneric* CSMSCollection::LastElement() const { return owned_list::At(elements, -1); }

CSMSGenericTrack* CSMSCollection::TrackAt(int32_t elementIndex, int32_t trackIndex) const {
  const CSMSGeneric* element = ElementAt(elementIndex);
  return element != nullptr ? element->TrackAt(trackIndex) : nullptr;
}

// With the default selection of 0, a direct Write stores only the first element; WriteToFile sets
// -1 unless a valid selector names one.
std::vector<CSMSGeneric*> CSMSCollection::WrittenElements() const {
  if (selection == -1) return elements;
  if (selection >= 0 && selection < ElementCount()) return {elements[static_cast<size_t>(selection)]};
  return {};
}

uint32_t CSMSCollection::TrackCount() const {
  uint32_t count = 0;
  for (const CSMSGeneric* element : WrittenElements()) count += static_cast<uint32_t>(element->TrackCountForMode());
  return count;
}

uint32_t CSMSCollection::IndexSize() const {
  // Four bytes hold the track count, and each written element adds its own record size. Example:
  // two records of 40 bytes give 84. The clamp keeps the length word from wrapping.
  uint64_t size = 4;
  for (const CSMSGeneric* element : WrittenElements()) size += static_cast<uint64_t>(element->IndexRecordSize());
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

int CSMSCollection::ClassifyFrames(const CCodebook* model) {
  if (model == nullptr) return 0;
  for (CSMSGeneric* element : elements) element->ClassifyFrames(model);
  return 0;
}

// Outside the index pass nothing is put, so writes made while the element bodies are stored leave
// the index untouched.
bool CSMSCollection::PutIndex(const void* bytes, size_t n) {
  return indexing_ && index_.Put(bytes, n);
}

bool CSMSCollection::TakeIndex(void* bytes, size_t n) {
  return index_.Take(bytes, n);
}

void CSMSCollection::AppendIndexEntry(int64_t position, double time) {
  // Only the frames of the index pass are listed: a region that stores its own frame block inside an
  // element must not take their places.
  if (!indexing_ || 16 > index_.Remaining()) return;
  // The 16-byte check above makes sure an entry, an 8-byte position and then an 8-byte time, is
  // written whole or not at all.
  PutIndex(&position, 8);
  PutIndex(&time, 8);
}

int CSMSCollection::ReadBody(ChunkStream& stream) {
  // Tracks reach this collection's index through the stream's owner.
  stream.owner = this;
  if (tag == MakeTag("FORM")) {
    // In the legacy form the length word goes into scratch, so no index is loaded and the element
    // count stays at 1.
    stream.legacyForm = 1;
    tag = MakeTag("SMS ");
  } else if (tag == MakeTag("SMS ") || tag == MakeTag("SMS2")) {
    stream.legacyForm = 0;
  } else {
    // The body is still read after this message.
    std::fprintf(stderr, "Error! Unknown file format with id %c%c%c%c\n", static_cast<char>(tag & 0xff),
                 static_cast<char>((tag >> 8) & 0xff), static_cast<char>((tag >> 16) & 0xff),
                 static_cast<char>((tag >> 24) & 0xff));
  }
  stream.formatId = tag;
  index_.Clear();
  uint32_t length = 0;
  uint32_t scratch = 0;
  stream.Read32(stream.legacyForm != 0 ? scratch : length);
  if (length != 0) {
    // A length the stream cannot supply returns 1 before the index is sized from it.
    if (!stream.Require(length)) return 1;
    index_.Reset(length);
    stream.ReadBytes(index_.Data(), length);
  }
  uint32_t count = 1;
  if (stream.legacyForm == 0) {
    stream.Read32(count);
    // The product is taken in 64 bits. Example: a count of 0xFFFFFFFF asks for about 34 GB and is
    // rejected before any element is made.
    if (!stream.Require(uint64_t(count) * kMinStoredElementBytes)) return 1;
  }
  // Skips the track-count word that WriteBody puts first.
  if (HasIndex()) index_.Seek(4);
  const size_t first = elements.size();  // elements read are appended to those already held
  for (uint32_t i = 0; i < count; ++i) {
    auto* element = new (std::nothrow) CSMSGeneric();
    if (element == nullptr) return 1;
    // Elements read before a failure stay in the list.
    if (element->Read(stream) != 0) {
      delete element;
      return 1;
    }
    elements.push_back(element);
  }
  // The frames follow the elements (or are listed by the index): each track takes its own.
  if (stream.loadFrames != 0) {
    // Only the elements appended by this read take their frames.
    for (size_t e = first; e < elements.size(); ++e) elements[e]->ReadFramesFromIndex(stream);
  }
  return 0;
}

int CSMSCollection::Write(ChunkStream& stream) {
  tag = kTag;
  return CChunk::Write(stream);
}

int CSMSCollection::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  const std::vector<CSMSGeneric*> written = WrittenElements();
  const uint32_t length = IndexSize();
  stream.Write32(length);
  stream.owner = this;
  // The index is written last, into the gap of length bytes skipped here.
  const int64_t indexAt = stream.GetPosition();
  index_.Reset(length);
  stream.Seek(indexAt + length);
  indexing_ = true;
  const uint32_t tracks = TrackCount();
  PutIndex(&tracks, 4);
  indexing_ = false;
  // indexing_ is false during this pass, so entries appended while the element bodies are written
  // are dropped.
  stream.Write32(static_cast<uint32_t>(written.size()));
  for (CSMSGeneric* element : written) element->Write(stream);
  indexing_ = true;
  for (CSMSGeneric* element : written) element->WriteIndexRecords(stream);
  indexing_ = false;
  const int64_t end = stream.GetPosition();
  // Overwrites the gap with the finished index and then returns to the end of the body.
  stream.Seek(indexAt);
  stream.WriteBytes(index_.Data(), index_.Size());
  stream.Seek(end);
  return 0;
}

int CSMSCollection::ReadFromFile(const char* path, int keepOpen, FILE** file) {
  FILE* opened = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (opened == nullptr) return kNoFile;
  int result;
  {
    // The block ends the stream before the file is closed or handed out.
    ChunkStream stream(opened, 0);
    stream.deferFrames = keepOpen;
    result = Read(stream) != 0 ? 1 : 0;
  }
  if (file != nullptr) *file = opened;
  if (keepOpen == 0) {
    std::fclose(opened);
    if (file != nullptr) *file = nullptr;
  }
  return result;
}

int CSMSCollection::WriteToFile(const char* path, int keepOpen, FILE** file, const ElementSelector* selector,
                                int includeFrequencies, uint64_t componentMask) {
  // A selector with another tag or an out-of-range index leaves every element selected.
  selection = -1;
  if (selector != nullptr && selector->tag == MakeTag("GEN ") && selector->index >= 0 &&
      selector->index < ElementCount()) {
    selection = selector->index;
  }
  return tkz::sms::WriteCollectionFile(path, keepOpen, file, kNoFile, [&](FILE* out) {
    ChunkStream stream(out, 0);
    stream.deferFrames = keepOpen;
    // Without includeFrequencies the peak-frequency bit is cleared from the mask.
    stream.componentMask = includeFrequencies != 0 ? componentMask : componentMask & ~FrameBits::kPeakFrequencies;
    return Write(stream) == 0 && !stream.HasWriteFailed();
  });
}

int CSMSCollection::WriteTrackToFile(const char* path, CSMSGenericTrack* track, uint64_t componentMask,
                                     int keepOpen, FILE** file) {
  if (track == nullptr) return 1;
  // The local collection deletes the element on return, once the track has been detached below.
  CSMSCollection collection;
  auto* element = new (std::nothrow) CSMSGeneric();
  if (element == nullptr) return 0;
  element->mode = 1;
  element->AddTrack(track);
  collection.AddElement(element);
  const int result = collection.WriteToFile(path, keepOpen, file, nullptr, 1, componentMask);
  element->ClearTracks(0);  // the track stays the caller's
  return result;
}

}  // namespace TKZ5

// Registers the factory for the "SMS2" tag.
TKZ5_REGISTER_CHUNK("SMS2", &TKZ5::CSMSCollection::Create);
