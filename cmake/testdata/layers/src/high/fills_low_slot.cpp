// A higher package filling the lower one's slot: the sanctioned way up.
#include "low/low.h"

static void install() { SetLowHook([] {}); }
