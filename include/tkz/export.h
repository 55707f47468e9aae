#pragma once

// Marks the functions and classes that libtkz.so makes visible to a host; everything else is hidden.
#if defined(TKZ_BUILDING_LIBRARY)
#define TKZ_EXPORT __attribute__((visibility("default")))
#else
#define TKZ_EXPORT
#endif
