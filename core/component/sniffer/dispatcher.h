#pragma once
// The sniffing dispatcher: learns the real domain of a connection from its first bytes (TCP)
// or first packets (UDP) and, when configured, makes it the destination host. It decides which
// connections are sniffed and with which sniffer, bounds the waits, and keeps a failure cache
// that stops it from sniffing a destination that keeps failing. Immutable after construction
// except for that cache; a configuration apply replaces the whole dispatcher.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/lru/lru.h"
#include "common/net/buffered_conn.h"
#include "component/sniffer/base.h"
#include "constant/metadata.h"
#include "constant/nat.h"
#include "constant/packet_adapter.h"
#include "constant/rule.h"
#include "constant/sniffer/sniffer.h"
#include "constant/sniffer/type.h"

namespace lunvo::component::sniffer {

using constant::sniffer::SnifferPtr;
using SnifferType = constant::sniffer::Type;

struct SnifferConfig {
  bool OverrideDest = false;  // replace the destination host with the sniffed name
  sniffer::Ports Ports;       // empty: the sniffer's default port
};

struct Config {
  bool Enable = false;
  // Sniffers are tried in the order of this map.
  std::map<SnifferType, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// The sniffer of a type with its ports ("unsupported sniffer" for an unknown type); the
// override flag stays with the dispatcher.
Result<SnifferPtr> NewSniffer(SnifferType type, bool overrideDest, Ports ports);

// A syntactically valid domain name: 1 to 253 characters (254 with a trailing dot), labels of
// 1 to 63 letters, digits, "-" or "_" separated by single dots, no label starting or ending
// with "-", not all digits and dots.
bool IsDomainName(std::string_view name);

class Dispatcher {
public:
  static constexpr int kSkipListSize = 128;
  static constexpr int64_t kSkipListAgeSeconds = 600;
  static constexpr uint8_t kMaxFailures = 5;  // above this count a destination is skipped

  // An empty, disabled dispatcher; NewDispatcher fills one from a configuration.
  Dispatcher();

  bool Enable() const { return enable_; }

  // Sniffs a connection before rule matching; true when a sniffed name was accepted and applied
  // (recorded as the sniffed host, and made the host when the sniffer overrides). Waits are
  // bounded by readWait each (one second).
  Task<bool> TCPSniff(common::net::BufferedConn& conn, constant::Metadata& metadata);

  // For the first packet of a NAT entry: the given sender, or the QUIC wrapper around it.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender);

  // The read wait of TCP sniffing (tests shorten it).
  void SetReadWaitForTest(std::chrono::steady_clock::duration d) { readWait_ = d; }
  // The failure count kept for a destination (0 when none).
  uint8_t FailureCount(const AddrPort& key);

private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config);

  bool shouldOverride(const constant::Metadata& m) const;
  bool forceSniff(const constant::Metadata& m) const;
  Task<Result<std::string>> sniffDomain(common::net::BufferedConn& conn, const constant::Metadata& m);
  static bool domainCanReplace(const std::string& name,
                               const std::vector<constant::DomainMatcherPtr>& skipDomain);
  void cacheSniffFailed(const constant::Metadata& m);
  static AddrPort keyOf(const constant::Metadata& m);

  bool enable_ = false;
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers_;
  std::vector<constant::DomainMatcherPtr> forceDomain_;
  std::vector<constant::IpMatcherPtr> skipSrcAddress_;
  std::vector<constant::IpMatcherPtr> skipDstAddress_;
  std::vector<constant::DomainMatcherPtr> skipDomain_;
  std::unique_ptr<common::lru::LruCache<AddrPort, uint8_t>> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
  std::chrono::steady_clock::duration readWait_ = std::chrono::seconds(1);
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Builds the dispatcher. When a sniffer cannot be made, logs "Sniffer name[%s] is error" and
// returns a fresh, empty, disabled dispatcher together with the error.
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config);

// Records a sniffed name: the sniffed host always, the host (with the destination IP cleared)
// when override is set; the DNS mode becomes normal either way.
void ReplaceDomain(constant::Metadata& metadata, const std::string& name, bool overrideDest);

}  // namespace lunvo::component::sniffer
