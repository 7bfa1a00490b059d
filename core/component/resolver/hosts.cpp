/*
 * Answers names from an immutable hosts table and, for address queries on absent names, from the
 * system hosts file. Configuration texts become HostValues through the constructors here, and the
 * table is swapped whole through an atomic shared pointer, so a reader keeps the table it loaded.
 * Two process-wide flags gate the fallback. Coroutines await PrepareSystemHosts before Search,
 * which otherwise may read the file on their thread.
 */
#include "component/resolver/hosts.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>

#include "common/base/atomic_shared_ptr.h"
#include "common/base/strings.h"
#include "component/resolver/hosts/hosts.h"

namespace lunvo::component::resolver {

namespace {

// Starts with an empty table, never null, so a caller of DefaultHosts can search at once.
AtomicSharedPtr<const Hosts>& defaultHosts() {
  static AtomicSharedPtr<const Hosts> h{std::make_shared<const Hosts>()};
  return h;
}

std::atomic<bool> gUseSystemHosts{false};

std::atomic<bool>& disableSystemHosts() {
  static std::atomic<bool> v{[] {
    const char* env = std::getenv("DISABLE_SYSTEM_HOSTS");
    return env != nullptr && ParseEnvBool(env);
  }()};
  return v;
}

// n must be at least 1, since n - 1 would wrap for 0; RandIP rules out the empty list first. Each
// thread has its own generator, so no lock is needed.
size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

bool ParseEnvBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

Result<IpAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail("value type is error");
  return IPs[randIndex(IPs.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail("value is empty");
  if (values.size() == 1) {
    if (auto ip = IpAddr::Parse(values[0])) return NewHostValueByIPs({ip->Unmap()});
    return NewHostValueByDomain(values[0]);
  }
  std::vector<IpAddr> ips;
  for (const auto& v : values) {
    auto ip = IpAddr::Parse(v);
    if (!ip) return Failf("ParseAddr(\"{}\"): unable to parse IP", v);
    ips.push_back(ip->Unmap());
  }
  return NewHostValueByIPs(std::move(ips));
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Checked after trimming, so ".example." fails as "example" while ".example.com." passes as
  // "example.com".
  if (domain.find('.') == std::string_view::npos) return Fail("invalid domain");
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return v;
}

HostValue NewHostValueByIPs(std::vector<IpAddr> ips) {
  HostValue v;
  v.IPs = std::move(ips);
  return v;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain,
                                                        bool wantDomain) const {
  if (const auto* node = trie_.Search(domain)) {
    HostValue value = node->Data();
    std::set<std::string> visited{AsciiLower(domain)};
    while (!(wantDomain && value.IsDomain)) {
      // An address value has an empty Domain, which the trie never holds.
      if (!visited.insert(AsciiLower(value.Domain)).second) break;
      const auto* next = trie_.Search(value.Domain);
      if (!next) break;
      value = next->Data();
    }
    bool found = wantDomain ? value.IsDomain : !value.IsDomain;
    // The last value reached is returned even in the wrong form, so callers must check the flag
    // and not just the optional.
    return {std::move(value), found};
  }
  if (!wantDomain && !DisableSystemHosts() && UseSystemHosts()) {
    auto texts = hosts::LookupStaticHost(domain);
    // No addresses in the file make NewHostValue fail with "value is empty", which falls through
    // to not found.
    if (auto v = NewHostValue(texts)) return {*std::move(v), true};
  }
  return {std::nullopt, false};
}

std::shared_ptr<const Hosts> DefaultHosts() { return defaultHosts().load(); }
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts) {
  defaultHosts().store(hosts ? std::move(hosts) : std::make_shared<const Hosts>());
}

Task<void> PrepareSystemHosts() {
  co_await QuietCancellation();
  // The same two conditions as the fallback in Search, so no file is touched when Search would not
  // consult it.
  if (DisableSystemHosts() || !UseSystemHosts()) co_return;
  co_await hosts::Revalidate();
}

bool SystemHostsDue() { return !DisableSystemHosts() && UseSystemHosts() && hosts::Due(); }

bool UseSystemHosts() { return gUseSystemHosts.load(); }
void SetUseSystemHosts(bool use) { gUseSystemHosts.store(use); }
bool DisableSystemHosts() { return disableSystemHosts().load(); }
void SetDisableSystemHosts(bool disable) { disableSystemHosts().store(disable); }

}  // namespace lunvo::component::resolver
