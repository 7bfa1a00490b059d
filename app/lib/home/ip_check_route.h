#pragma once
// Where the dashboard's public-address check goes: through the local mixed port while the
// proxy runs (so it shows the address proxied traffic leaves from), direct while stopped.
#include <cstdint>
#include <functional>
#include <optional>

namespace lunvo::app {
class StateHolders;
}

namespace lunvo::app::home {

// For Request::setLocalProxyPort: read afresh on every check, so a port change or a start
// or stop between two checks is followed.
std::function<std::optional<std::int64_t>()> localProxyPortFor(const StateHolders& holders);

}  // namespace lunvo::app::home
