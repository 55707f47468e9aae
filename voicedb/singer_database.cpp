#include "voicedb/singer_database.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/path.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/timbre_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "platform/replacing_file.h"

namespace TKZ5 {

namespace {

const char* LanguageName(uint8_t language) {
  switch (language) {
    case CDBSinger::kJapanese: return "japanese";
    case CDBSinger::kEnglish: return "english";
    case CDBSinger::kSpanish: return "spanish";
    case CDBSinger::kCatalan: return "catalan";
    default: return nullptr;
  }
}

bool HasOpaqueBlock(uint32_t tag) {
  return tag == CDBSinger::kTagExtended || tag == MakeTag("ARR2") || tag == MakeTag("ARR3") ||
         tag == MakeTag("ARR4");
}

// Clears the stream's indexed flag while an embedded chunk is read or written in streamed framing.
class StreamedFraming {
 public:
  explicit StreamedFraming(ChunkStream& stream) : stream_(stream), saved_(stream.indexed) { stream.indexed = 0; }
  ~StreamedFraming() { stream_.indexed = saved_; }
  StreamedFraming(const StreamedFraming&) = delete;
  StreamedFraming& operator=(const StreamedFraming&) = delete;

 private:
  ChunkStream& stream_;
  int32_t saved_;
};

// Whether a chunk with that tag starts at the stream's position (streamed framing); the position stays.
bool NextTagIs(ChunkStream& stream, uint32_t expected) {
  if (!stream.CanRead(8)) return false;
  const int64_t here = stream.GetPosition();
  uint32_t next = 0;
  stream.Read32(next);
  stream.Seek(here);
  return next == expected;
}

}  // namespace

CDBSinger::CDBSinger(CPhoneticDictionary* dictionary, const char* folder, const char* singerName,
                     float samplingRate, uint8_t language)
    : CChunkArray(kTag, 1, 0, 4), language_(language), samplingRate_(samplingRate), dictionary_(dictionary) {
  separate = 1;
  const char* singer = singerName != nullptr ? singerName : "";
  const std::string folderText = folder != nullptr ? folder : "";
  std::string rootName = folderText;
  tkz::platform::AppendSeparator(rootName);
  rootName += singer;
  // A name that a chunk cannot hold would be cut, and the files would be looked for under another
  // name: such a singer stays unnamed and touches no file.
  named_ = std::strlen(singer) <= kMaxSingerName && rootName.size() <= 260 && !rootName.empty();
  if (named_) {
    std::memcpy(singerName_, singer, std::strlen(singer) + 1);
    SetName(rootName.c_str());
  } else {
    SetName("");
  }

  settings_.RegisterString("Name", &displayName_, "Undefined");
  settings_.RegisterFloat("SamplingRate", &samplingRate_, samplingRate);
  if (const char* name = LanguageName(language)) settings_.RegisterString("Language", &languageName_, name);

  eprTemplates_ = std::make_unique<EprTemplateMap>();
  if (dictionary_ != nullptr) *eprTemplates_ = dictionary_->GetEprTemplates();
}

CDBSinger::~CDBSinger() {
  delete dictionary_;
  dictionary_ = nullptr;
  std::free(displayName_);
  displayName_ = nullptr;
  std::free(languageName_);
  languageName_ = nullptr;
  eprTemplates_.reset();
  if (dataStream_ != nullptr) {
    if (FILE* file = dataStream_->GetFile()) std::fclose(file);
    delete dataStream_;
    dataStream_ = nullptr;
  }
  vqmSampleSets_.clear();
  articulationIndex_.clear();
  // The settings and then the array with its children go with the members and the base.
}

int CDBSinger::Read(ChunkStream&) { return Open(); }

int CDBSinger::ReadName(ChunkStream&) { return 0; }

int CDBSinger::WriteName(ChunkStream&) { return 0; }

std::string CDBSinger::FilePath(const char* extension) {
  if (!named_) return std::string();
  std::string path = BuildPathText();
  if (path.empty() || path.size() >= tkz::chunk::kMaxChunkPath) return std::string();
  path.pop_back();  // the trailing separator of the root's path
  path += extension;
  if (path.size() >= tkz::chunk::kMaxChunkPath) return std::string();
  return path;
}

int CDBSinger::ReadIndex(FILE* indexFile) {
  if (indexFile == nullptr) return 1;
  // The parts of the tree about to be replaced are what the index points at.
  articulationIndex_.clear();
  ChunkStream stream(indexFile, 0);
  stream.indexed = 1;
  return CChunkArray::Read(stream) != 0 ? 1 : 0;
}

void CDBSinger::AttachDataFile(FILE* dataFile) {
  if (dataStream_ != nullptr) {
    if (FILE* old = dataStream_->GetFile()) std::fclose(old);
    delete dataStream_;
    dataStream_ = nullptr;
  }
  // A null file still gives a stream: every later read through it then reads nothing.
  dataStream_ = new (std::nothrow) ChunkStream(dataFile, 0);
  if (dataStream_ == nullptr && dataFile != nullptr) std::fclose(dataFile);
}

int CDBSinger::Open() {
  const std::string indexPath = FilePath(".ddi");
  const std::string dataPath = FilePath(".ddb");
  if (indexPath.empty() || dataPath.empty()) {
    openFailure_ = "its path is too long";
    return 1;
  }
  FILE* index = std::fopen(indexPath.c_str(), "rb");
  const int result = OpenFiles(index, std::fopen(dataPath.c_str(), "rb"));
  if (index != nullptr) std::fclose(index);
  return result;
}

int CDBSinger::OpenFiles(FILE* indexFile, FILE* dataFile) {
  openFailure_ = nullptr;
  if (indexFile == nullptr) {
    openFailure_ = "its index does not open";
  } else if (ReadIndex(indexFile) != 0) {
    openFailure_ = "its index is corrupt";
  }
  AttachDataFile(dataFile);
  if (openFailure_ == nullptr && dataFile == nullptr) openFailure_ = "its data file does not open";
  if (openFailure_ == nullptr) openFailure_ = CheckDataFile();
  if (openFailure_ == nullptr) return 0;
  // Half a tree, or a tree whose positions lead elsewhere, would sing wrong or silent notes without a
  // word: the singer is used empty, and its owner reports why.
  Empty();
  return 1;
}

namespace {

// The bytes of the data file that the copies of the root's descendants may occupy: [lower, upper).
struct DataSpan {
  int64_t lower;
  int64_t upper;
  bool Holds(int64_t start, uint64_t size) const {
    return start >= lower && start <= upper && size <= static_cast<uint64_t>(upper - start);
  }
};

// Whether every position the index holds at and below `chunk` lies in the span: each chunk's copy, and
// a unit part's frames and stored samples. Trees deeper than a chunk read accepts were refused when
// the index was read.
bool PositionsInside(const CChunk& chunk, const DataSpan& span) {
  if (chunk.offset >= 0 && !span.Holds(chunk.offset, chunk.size)) return false;
  if (const auto* part = dynamic_cast<const CDBDataPhUPart*>(&chunk)) {
    constexpr uint64_t kHeaderBytes = 8;  // a frame's copy begins with its chunk header at least
    for (int32_t i = 0; part->frameOffsets != nullptr && i < part->frameCount; ++i) {
      if (!span.Holds(part->frameOffsets[i], kHeaderBytes)) return false;
    }
    if (part->sampleDataStart != -1 &&
        (part->sampleCount < 0 || !span.Holds(part->sampleDataStart, 2 * uint64_t(part->sampleCount)))) {
      return false;
    }
  }
  if (const auto* array = dynamic_cast<const CChunkArray*>(&chunk)) {
    for (int i = 0; i < array->GetChildCount(); ++i) {
      const CChunk* child = array->GetChild(i);
      if (child != nullptr && !PositionsInside(*child, span)) return false;
    }
  }
  return true;
}

}  // namespace

const char* CDBSinger::CheckDataFile() {
  ChunkStream* stream = dataStream_;
  if (stream == nullptr || !stream->IsOpen()) return "its data file does not open";
  const int64_t fileSize = stream->GetFileSize();
  // The data file is the root written streamed: its first header is the root's own, and everything
  // else the index points at lies after that header, inside the root's copy. (A tree written on its
  // own, with no copy in any data file, only claims the file's bytes.)
  constexpr int64_t kStreamedHeader = 8;
  DataSpan span{0, fileSize};
  if (offset >= 0) {
    if (offset > fileSize || size > static_cast<uint64_t>(fileSize - offset)) {
      return "its data file is shorter than its index says";
    }
    stream->ClearFailure();
    stream->Seek(offset);
    uint32_t storedTag = 0;
    uint32_t storedSize = 0;
    const bool read = stream->Read32(storedTag) == 4 && stream->Read32(storedSize) == 4;
    stream->ClearFailure();
    stream->Seek(0);
    if (!read || storedTag != tag || storedSize != size || size < kStreamedHeader) {
      return "its data file is not the one its index describes";
    }
    span = DataSpan{offset + kStreamedHeader, offset + static_cast<int64_t>(size)};
  }
  for (int i = 0; i < GetChildCount(); ++i) {
    const CChunk* child = GetChild(i);
    if (child != nullptr && !PositionsInside(*child, span)) return "its index points outside its data file";
  }
  return nullptr;
}

void CDBSinger::Empty() {
  DropChildren();
  delete dictionary_;
  dictionary_ = nullptr;
  articulationIndex_.clear();
  AttachDataFile(nullptr);
}

int CDBSinger::ReadBody(ChunkStream& stream) {
  if (tag == kTag || tag == kTagExtended) {
    if (stream.IsOpen()) stream.Read32(version_);
  } else {
    version_ = 2;
  }
  stream.databaseVersion = version_;
  {
    StreamedFraming framing(stream);
    delete dictionary_;
    dictionary_ = nullptr;
    // The writers leave the dictionary chunk out for a singer without one; reading the next chunk as
    // a dictionary anyway would take the child count for a header and lose the whole tree.
    if (!stream.IsOpen() || NextTagIs(stream, CPhoneticDictionary::kTag)) {
      dictionary_ = new (std::nothrow) CPhoneticDictionary();
      if (dictionary_ != nullptr) dictionary_->Read(stream);
    }
    if (HasOpaqueBlock(tag) && stream.IsOpen() && stream.Require(kOpaqueBlockBytes)) {
      char block[kOpaqueBlockBytes];
      stream.ReadBytes(block, sizeof block);
    }
  }
  return 0;
}

int CDBSinger::WriteSideFiles() {
  if (!named_) return 1;
  const std::string folder = BuildPathText();
  if (folder.empty() || folder.size() >= tkz::chunk::kMaxChunkPath) return 1;
  const std::string settingsPath = folder + "singer.inf";
  const std::string templatesPath = folder + "epr_templates.txt";
  if (settingsPath.size() >= tkz::chunk::kMaxChunkPath) return 1;
  settings_.Write(settingsPath.c_str());
  if (settings_.Error() != 0) return 1;
  if (templatesPath.size() < tkz::chunk::kMaxChunkPath) WriteEprTemplates(templatesPath.c_str(), *eprTemplates_);
  return 0;
}

int CDBSinger::WriteBody(ChunkStream& stream) {
  const int result = WriteSideFiles();
  if (stream.databaseVersion > 2 && stream.IsOpen()) stream.Write32(version_);
  StreamedFraming framing(stream);
  if (dictionary_ != nullptr) dictionary_->Write(stream);
  return result;
}

void CDBSinger::NormaliseTagForWriting() {
  if (HasOpaqueBlock(tag)) tag = kTag;
}

int CDBSinger::WriteRootFile(const char* extension, bool indexed) {
  const std::string path = FilePath(extension);
  if (path.empty()) return 1;
  // Written beside the name and moved there once whole: a failed write leaves the old file.
  tkz::platform::ReplacingFile file(path, "wb");
  if (file.get() == nullptr) return 1;
  NormaliseTagForWriting();
  int written;
  {
    ChunkStream stream(file.get(), 0);
    if (indexed) {
      stream.indexed = 1;
      if (version_ < kCurrentVersion) {
        version_ = kCurrentVersion;
        tag = kTag;
      }
      stream.databaseVersion = version_;
    } else {
      stream.databaseVersion = 0;  // the data copy carries no version word
    }
    // The data copy holds the tree's children ("timbre", "voice") inline, or it would hold none.
    written = indexed ? Write(stream) : WriteInline(stream);
  }
  return written == 0 && file.Commit() ? 0 : 1;
}

int CDBSinger::WriteTreeFile() { return WriteRootFile(".tree", true); }

int CDBSinger::WriteDataFile() { return WriteRootFile(".dat", false); }

int CDBSinger::Save(int option) {
  if (!named_) return 1;
  // Every file is attempted; any one that could not be written makes the save fail.
  int result = CChunkArray::Save(option);
  result |= WriteTreeFile();
  if (dictionary_ != nullptr) result |= WriteDataFile();
  return result != 0 ? 1 : 0;
}

namespace {

// The child of that name when it is of class Child; a missing child is created, named and added first.
// A child of that name but of another class is left alone (and not built).
template <class Child>
Child* EnsureChild(CChunkArray& root, const char* name) {
  if (CChunk* existing = root.FindChild(name)) return dynamic_cast<Child*>(existing);
  auto* child = new (std::nothrow) Child();
  if (child == nullptr) return nullptr;
  child->SetName(name);
  if (root.AddChild(child) < 0) {
    delete child;
    return nullptr;
  }
  return child;
}

}  // namespace

int CDBSinger::BuildChildren() {
  if (auto* timbre = EnsureChild<CDBTimbre>(*this, "timbre")) timbre->BuildModels();
  if (auto* voice = EnsureChild<CDBVoice>(*this, "voice")) voice->BuildChildren(dictionary_);
  return 0;
}

}  // namespace TKZ5
