#pragma once
// Delay tests through the core. Results go to the shared delay store, from which every card
// reads; nothing is cancelled when the screen that started a test goes away.
//
// One node: its result is stored; no "running" marker first and no re-sort, so a list sorted
// by delay keeps its order after a single test.
// A group: each name once (first occurrence, list order), in batches of 100 that run one after
// another (all tests of a batch at once, the next batch when the slowest has ended); each test
// first stores 0 (running), then its result; once the last batch ends the delay-sorted lists
// sort again, once. A name that is itself a group is tested through the node it uses now, with
// that group's test URL when it has one; a group without a current node is skipped.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "views/proxy_actions.h"

namespace lunvo::app::views {

inline constexpr std::size_t kDelayTestBatch = 100;

void proxyDelayTest(ProxyActions& actions, const Proxy& proxy, const std::optional<std::string>& testUrl,
                    std::function<void()> done = {});
void delayTest(ProxyActions& actions, const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl,
               std::function<void()> done = {});

}  // namespace lunvo::app::views
