/*
 * Supplies the port for the address check as a function that looks at the run state first, then
 * the current configuration.
 */
#include "home/ip_check_route.h"

#include "state/holders.h"

namespace lunvo::app::home {

std::function<std::optional<std::int64_t>()> localProxyPortFor(const StateHolders& holders) {
  // Captures the holders by reference, so they must outlive the returned function.
  return [&holders]() -> std::optional<std::int64_t> {
    if (!holders.runTimeProvider.isStart()) { return std::nullopt; }
    return holders.patchTarvoConfigProvider.value().mixedPort;
  };
}

}  // namespace lunvo::app::home
