// Feeds arbitrary bytes to the "key : value" readers as a text stream, alternating float and integer
// keys until the stream is used up.
#include <cstdint>
#include <sstream>
#include <string>

#include "npw/base/text_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  float gain = 0.0f;
  int count = 0;
  for (int round = 0; round < 4096 && !in.eof(); ++round) {
    if (round % 2 == 0) {
      NPW::ReadKeyedFloat("gain", in, &gain);
    } else {
      NPW::ReadKeyedInt("count", in, &count);
    }
    in.clear(in.rdstate() & ~std::ios::failbit);  // a value that was not a number ends one read only
  }
  return 0;
}
