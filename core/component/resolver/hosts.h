#pragma once
// The static hosts table: names from the configuration's hosts section, answered before any DNS
// traffic, with the operating system's hosts file behind it (package resolver/hosts).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netip.h"
#include "component/trie/domain.h"

namespace lunvo::component::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<IpAddr> IPs;  // an address value: never empty, every address unmapped
  std::string Domain;       // a domain value: no leading or trailing dots, case as written

  // One address chosen uniformly at random; "value type is error" for a domain value.
  Result<IpAddr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// "value is empty" for no texts; one text that parses as an address gives an address value,
// one that does not gives NewHostValueByDomain of it; two or more must all parse as addresses
// (the first parse failure is returned).
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
// Dots trimmed from both ends; at least two labels, else "invalid domain".
Result<HostValue> NewHostValueByDomain(std::string_view domain);
HostValue NewHostValueByIPs(std::vector<IpAddr> ips);

class Hosts {
public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> trie) : trie_(std::move(trie)) {}

  // The entry for domain and whether it was found in the wanted form (a domain value when
  // wantDomain, else an address value). Wanting addresses follows domain entries from entry to
  // entry; the walk ends at a name it has already visited, so a wildcard entry that points at
  // a name it covers itself cannot loop. Names absent from the table fall back to the system
  // hosts file when that is switched on and not vetoed.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view domain,
                                                   bool wantDomain) const;

  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }

private:
  trie::DomainTrie<HostValue> trie_;
};

// The process-wide default table: empty at start, replaced whole by each configuration apply.
std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts);

// Whether the operating system's hosts file is consulted: set from the DNS setting
// use-system-hosts; false at start.
bool UseSystemHosts();
void SetUseSystemHosts(bool use);
// When Search may fall back to the system hosts file, brings that file's table up to date on
// the blocking pool, so a Search right after it reads no file on the awaiting (io) thread.
Task<void> PrepareSystemHosts();
// Whether a Search that falls back to the system hosts file would read that file now.
bool SystemHostsDue();
// The veto from DISABLE_SYSTEM_HOSTS, read once at process start; the setter exists for tests.
bool DisableSystemHosts();
void SetDisableSystemHosts(bool disable);
// The engine's boolean texts: 1 t T TRUE true True are true; everything else is false.
bool ParseEnvBool(std::string_view text);

}  // namespace lunvo::component::resolver
