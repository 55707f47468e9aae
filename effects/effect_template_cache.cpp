#include "effects/effect_template_cache.h"

#include "effects/effect_templates.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/sms_collection.h"
#include "platform/process_owned.h"

namespace {

// Looks the path up, reading it with `read` into a new T on first use; absent entries are kept as null.
template <class T, class Read>
std::shared_ptr<const T> Cached(std::map<std::string, std::shared_ptr<const T>>& entries, const std::string& path,
                                int& reads, Read read) {
  if (path.empty()) return nullptr;
  auto found = entries.find(path);
  if (found != entries.end()) return found->second;
  ++reads;
  auto loaded = std::make_shared<T>();
  std::shared_ptr<const T> entry = read(path, *loaded) ? std::shared_ptr<const T>(std::move(loaded)) : nullptr;
  entries.emplace(path, entry);
  return entry;
}

}  // namespace

EffectTemplateCache& EffectTemplateCache::Instance() {
  // A forked child leaves its copy to the system: a thread of the parent may have been adding a template
  // at the fork.
  static tkz::platform::ProcessOwned<EffectTemplateCache> cache;
  return *cache;
}

std::shared_ptr<const NPW::CSMSCollection> EffectTemplateCache::Collection(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Cached(collections_, path, reads_, ReadTemplateCollection);
}

std::shared_ptr<const NPW::CSMSFrame> EffectTemplateCache::Frame(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Cached(frames_, path, reads_, ReadTemplateFrame);
}

std::shared_ptr<const NPW::CEnvelope> EffectTemplateCache::Envelope(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Cached(envelopes_, path, reads_, ReadTemplateEnvelope);
}

void EffectTemplateCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  collections_.clear();
  frames_.clear();
  envelopes_.clear();
  reads_ = 0;
}

int EffectTemplateCache::ReadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}
