#pragma once
#include <functional>

#include "low/low.h"

// A function slot of high, which its own layer must not fill.
void SetHighHook(std::function<void()> hook);
