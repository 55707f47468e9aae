#include "kliv/kliv_frame_helpers.h"
