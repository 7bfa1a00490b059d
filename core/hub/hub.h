#pragma once
// The full apply: the REST controller follows the new configuration, then the ordered apply.

#include "config/parse.h"
#include "hub/engine.h"

namespace lunvo::hub {

// The controller settings of a configuration; debug is on exactly at log level debug.
ControllerOptions FullControllerOptions(const config::Config& cfg);
void ApplyConfig(Engine& engine, const config::Config& cfg);

}  // namespace lunvo::hub
