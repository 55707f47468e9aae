#include "kliv/kliv_renderer.h"
