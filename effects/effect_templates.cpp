#include "effects/effect_templates.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "npw/base/chunk_stream.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/sms_collection.h"
#include "platform/config.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenTemplate(const std::string& path) {
  if (path.empty()) return nullptr;
  return File(std::fopen(path.c_str(), "rb"));
}

// The tag of the file's first chunk (0 when it has fewer than four bytes); the file is back at 0.
uint32_t FirstTag(FILE* file) {
  unsigned char bytes[4] = {};
  const size_t n = std::fread(bytes, 1, 4, file);
  std::rewind(file);
  if (n != 4) return 0;
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads one chunk of a kind the caller checked from the start of the file with the default settings.
bool ReadOneChunk(FILE* file, NPW::CChunk& chunk) {
  NPW::ChunkStream stream(file, 0);
  return chunk.Read(stream) == 0;
}

}  // namespace

EffectTemplateFolders EffectTemplateFolders::Defaults() {
  std::string library = tkz::platform::LibraryDirectory();
  if (library.empty()) return {};
  if (library.back() != '/') library += '/';
  return {library + "templates/", library + "templates/second/"};
}

std::string TemplatePath(std::string_view folder, std::string_view name) {
  if (folder.empty() || name.empty() || name.front() == '/') return {};
  // Every component of the name must be a plain name: ".." would leave the folder.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return {};
    start = end + 1;
  }
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

bool ReadTemplateCollection(const std::string& path, NPW::CSMSCollection& target) {
  File file = OpenTemplate(path);
  if (!file) return false;
  // Another kind of file is not a template of this kind: refused before the collection reader sees it.
  const uint32_t tag = FirstTag(file.get());
  if (tag != tkz::chunk::MakeTag("SMS2") && tag != tkz::chunk::MakeTag("SMS ")) return false;
  if (target.ReadFile(file.get(), 0) != 0) {
    target.ClearElements();
    return false;
  }
  return true;
}

bool ReadTemplateFrame(const std::string& path, NPW::CSMSFrame& target) {
  File file = OpenTemplate(path);
  if (!file) return false;
  const uint32_t tag = FirstTag(file.get());
  if (tag != tkz::chunk::MakeTag("FRM2") && tag != tkz::chunk::MakeTag("FRM ")) return false;
  NPW::CSMSFrame frame;
  if (!ReadOneChunk(file.get(), frame)) return false;
  if (frame.CopyTo(target, NPW::FullComponentMask, 1) == 0) return true;
  // A frame the copy refuses part-way (a component stored with a count below 1) leaves no template.
  target.Free(NPW::FullComponentMask, 0);
  target.mask = 0;
  return false;
}

bool ReadTemplateEnvelope(const std::string& path, NPW::CEnvelope& target) {
  File file = OpenTemplate(path);
  if (!file) return false;
  if (FirstTag(file.get()) != tkz::chunk::MakeTag("ENV ")) return false;
  NPW::CEnvelope envelope;
  if (!ReadOneChunk(file.get(), envelope)) return false;
  envelope.CopyTo(target);
  return true;
}
