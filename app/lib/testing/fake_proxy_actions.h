#pragma once
// The proxies screen's actions for tests: every call recorded, the core's delay answers held
// until the test gives them.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "views/proxy_actions.h"

namespace lunvo::app::testing {

using views::ProxyActions;

// Records what the tests ask and holds the core's answers until the test gives them.
struct FakeProxyActions final : ProxyActions {
  struct Asked {
    std::string url, node;
    std::function<void(Result<Delay>)> done;
  };
  std::vector<Asked> asked;
  std::vector<Delay> stored;
  int sortNums = 0;
  std::map<std::string, ProxyCardState> cards;  // names that stand for groups
  std::vector<std::pair<std::string, std::string>> choices, changes;
  std::vector<std::string> notices;
  std::vector<Group> groups;  // what the current mode shows

  std::vector<Group> currentGroups() const override { return groups; }
  void updateCurrentGroupName(const std::string&) override {}
  std::vector<Proxy> sortProxies(const std::vector<Proxy>& p, const std::optional<std::string>&) override { return p; }
  void updateCurrentSelectedMap(const std::string& g, const std::string& p) override { choices.emplace_back(g, p); }
  void changeProxyDebounce(const std::string& g, const std::string& p) override { changes.emplace_back(g, p); }
  ProxyCardState proxyCardState(const std::string& name) override {
    auto it = cards.find(name);
    return it != cards.end() ? it->second : ProxyCardState{name, std::nullopt};
  }
  std::string realTestUrl(const std::optional<std::string>& url) override {
    return url && !url->empty() ? *url : "http://app.test/generate_204";
  }
  void setDelay(const Delay& d) override { stored.push_back(d); }
  void addSortNum() override { ++sortNums; }
  void getDelay(const std::string& url, const std::string& node, std::function<void(Result<Delay>)> done) override {
    asked.push_back({url, node, std::move(done)});
  }
  void showNotifier(const std::string& text) override { notices.push_back(text); }
  std::string text(std::string_view key) const override { return "text:" + std::string(key); }

  // Answers the asked test at index i with value v.
  void answer(std::size_t i, std::int64_t v) {
    auto done = std::move(asked[i].done);
    asked[i].done = nullptr;
    done(Delay{asked[i].node, asked[i].url, v});
  }
};

}  // namespace lunvo::app::testing
