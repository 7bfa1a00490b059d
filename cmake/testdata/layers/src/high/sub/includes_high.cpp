// high/sub leaning on high by a header alone.
#include "high/high.h"
