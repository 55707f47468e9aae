#pragma once

// The process-wide, read-only cache of the voice-effect templates. Every KLIV unit builds a processor
// on the render thread, so each template file is read once per process and the processors share what
// was read: collections by shared pointer (never changed after loading), single frames and envelopes
// by copying them out of the cache.
//
//   auto growl = EffectTemplateCache::Instance().Collection(TemplatePath(folder, "growl.sms"));
//   if (growl) { ... }           // null: missing, unreadable or refused; remembered as such
//
// Guarantees: thread-safe; a path is read at most once per process (until Clear); the cached objects
// are never modified; a failed read is cached as absent.
//
// Sharing rule for readers of a collection: a curve remembers where its last lookup ended (a mutable
// search hint), so evaluating one of a shared frame's curves is a write. A processor copies the frames
// it evaluates (CSMSFrame::CopyTo) rather than evaluating curves of the shared collection itself.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace NPW {
class CEnvelope;
class CSMSFrame;
class CSMSCollection;
}  // namespace NPW

class EffectTemplateCache {
 public:
  static EffectTemplateCache& Instance();

  std::shared_ptr<const NPW::CSMSCollection> Collection(const std::string& path);
  std::shared_ptr<const NPW::CSMSFrame> Frame(const std::string& path);
  std::shared_ptr<const NPW::CEnvelope> Envelope(const std::string& path);
  // Forgets every entry (processors keep the collections they hold).
  void Clear();
  // How many files were read (successfully or not) since the start or the last Clear.
  int ReadCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const NPW::CSMSCollection>> collections_;
  std::map<std::string, std::shared_ptr<const NPW::CSMSFrame>> frames_;
  std::map<std::string, std::shared_ptr<const NPW::CEnvelope>> envelopes_;
  int reads_ = 0;
};
