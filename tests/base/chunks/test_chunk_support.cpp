#include <new>

#include "chunk_test_support.h"

namespace tkz5_test {

TKZ5_REGISTER_CHUNK("TVAL", []() -> TKZ5::CChunk* { return new (std::nothrow) ValueChunk; });
TKZ5_REGISTER_CHUNK("TLST", []() -> TKZ5::CChunk* { return new (std::nothrow) ListChunk; });
// One class stored under a second tag: constructed as "TVAL", the header read sets "TVL2".
TKZ5_REGISTER_CHUNK("TVL2", []() -> TKZ5::CChunk* { return new (std::nothrow) ValueChunk; });

}  // namespace tkz5_test
