#pragma once
#include <functional>

// A function slot of the lower layer, for the higher one to fill.
void SetLowHook(std::function<void()> hook);
