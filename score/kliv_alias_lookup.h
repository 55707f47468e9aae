#pragma once

// What the note decoder asks of the voice registry's KLIV alias map: whether a multiphone database id
// is one of its keys. The registry implements it; tests use a double.
//
//   const KlivAliasLookup* aliases = instance.KlivAliases();   // null: no registry, no aliases
//   ref.aliasFlag = aliases != nullptr && aliases->IsKlivAlias(id);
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

}  // namespace TKZ5
