/*
 * Registers the two test chunk types under their four-letter tags; each factory returns null
 * rather than throwing when allocation fails.
 */
#include <new>

#include "chunk_test_support.h"

namespace tkz5_test {

TKZ5_REGISTER_CHUNK("TVAL", []() -> TKZ5::CChunk* { return new (std::nothrow) ValueChunk; });
TKZ5_REGISTER_CHUNK("TLST", []() -> TKZ5::CChunk* { return new (std::nothrow) ListChunk; });

}  // namespace tkz5_test
