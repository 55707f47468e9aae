/*
 * Gives each thread its own RandomSequence, seeded 1, behind SeedRandom and NextRandom.
 */
#include "platform/random.h"

namespace tkz::platform {

namespace {
thread_local RandomSequence threadSequence{1};
}

void SeedRandom(uint32_t seed) { threadSequence.Seed(seed); }

int NextRandom() { return threadSequence.Next(); }

}  // namespace tkz::platform
