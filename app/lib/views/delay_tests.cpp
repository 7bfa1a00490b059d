/*
 * Runs delay tests for one proxy or for a whole list and stores each outcome through ProxyActions.
 * Both entry points resolve a name with targetOf and start the request with runTest. For a list,
 * runBatch starts one batch, and the last answer of that batch calls it again until no batch is
 * left.
 */
#include "views/delay_tests.h"

#include <memory>
#include <set>

namespace lunvo::app::views {

namespace {

struct Target {
  std::string node;
  std::string url;
};

// The node to test and its URL; none when the name stands for a group without a node.
std::optional<Target> targetOf(ProxyActions& actions, const std::string& name, const std::optional<std::string>& testUrl) {
  ProxyCardState card = actions.proxyCardState(name);
  if (card.proxyName.empty()) { return std::nullopt; }
  // The card's own test URL wins if it is not empty; otherwise realTestUrl settles it from the
  // caller's.
  std::string url = card.testUrl && !card.testUrl->empty() ? *card.testUrl : actions.realTestUrl(testUrl);
  return Target{card.proxyName, url};
}

// Stores the core's answer; an unreadable one counts as a failed test, like no answer.
void runTest(ProxyActions& actions, const Target& t, std::function<void()> done) {
  // The target is copied into the callback, which may run after the caller's local is gone. The
  // actions are held by reference and must outlive the request.
  actions.getDelay(t.url, t.node, [&actions, t, done = std::move(done)](Result<Delay> r) {
    actions.setDelay(r ? *r : Delay{t.node, t.url, -1});
    if (done) { done(); }
  });
}

// State of one list run. The callbacks share its ownership, so it lives until the last answer.
struct GroupRun {
  ProxyActions& actions;
  std::vector<std::vector<std::string>> batches;
  std::optional<std::string> testUrl;
  std::function<void()> done;
  std::size_t next = 0;
  std::size_t outstanding = 0;
};

void runBatch(const std::shared_ptr<GroupRun>& run) {
  while (run->next < run->batches.size()) {
    const auto& batch = run->batches[run->next++];
    std::vector<Target> targets;
    for (const auto& name : batch) {
      if (auto t = targetOf(run->actions, name, run->testUrl)) { targets.push_back(*t); }
    }
    // With nothing to ask, no answer would come to start the next batch, so the loop moves on
    // itself.
    if (targets.empty()) { continue; }
    // Set before any request starts, so an answer that arrives at once is counted correctly.
    run->outstanding = targets.size();
    for (const auto& t : targets) { run->actions.setDelay(Delay{t.node, t.url, 0}); }
    for (const auto& t : targets) {
      runTest(run->actions, t, [run] {
        if (--run->outstanding == 0) { runBatch(run); }
      });
    }
    return;
  }
  // Also reached when there was nothing to test, so done is still called.
  run->actions.addSortNum();
  if (run->done) { run->done(); }
}

}  // namespace

void proxyDelayTest(ProxyActions& actions, const Proxy& proxy, const std::optional<std::string>& testUrl,
                    std::function<void()> done) {
  std::optional<Target> t = targetOf(actions, proxy.name, testUrl);
  if (!t) {
    if (done) { done(); }
    return;
  }
  runTest(actions, *t, std::move(done));
}

void delayTest(ProxyActions& actions, const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl,
               std::function<void()> done) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& p : proxies) {
    if (seen.insert(p.name).second) { names.push_back(p.name); }
  }
  auto run = std::make_shared<GroupRun>(GroupRun{actions, batch(names, kDelayTestBatch), testUrl, std::move(done)});
  runBatch(run);
}

}  // namespace lunvo::app::views
