// high/sub filling a slot of high: high then calls into high/sub.
#include "high/high.h"

static void install() { SetHighHook([] {}); }
