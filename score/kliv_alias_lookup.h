#pragma once

// What the note decoder asks of the voice registry's KLIV alias map: whether a multiphone database id
// is one of its keys. The registry implements it; tests use a double.
//
//   const KlivAliasLookup* aliases = instance.KlivAliases();   // null: no registry, no aliases
//   ref.aliasFlag = aliases != nullptr && aliases->IsKlivAlias(id);
//
//   KlivAliasKeys<std::map<int32_t, int32_t>> view(&registry.GetKlivAliases());   // over a keyed map
//
// Guarantees: a read-only question; never called with the map being changed (both run under the
// engine mutex).

#include <cstdint>

namespace TKZ5 {

class KlivAliasLookup {
 public:
  virtual bool IsKlivAlias(int32_t databaseId) const = 0;

 protected:
  ~KlivAliasLookup() = default;
};

// The lookup over any map keyed by database id (null: no aliases). The map must outlive the view.
template <class Map>
class KlivAliasKeys final : public KlivAliasLookup {
 public:
  explicit KlivAliasKeys(const Map* map = nullptr) : map_(map) {}
  void Attach(const Map* map) { map_ = map; }
  bool IsKlivAlias(int32_t databaseId) const override { return map_ != nullptr && map_->count(databaseId) != 0; }

 private:
  const Map* map_;
};

}  // namespace TKZ5
