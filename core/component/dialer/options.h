#pragma once
// The options of one dial, built fresh from option functions each time (or copied out of a
// stored Dialer). No process-wide default is put into the record: the defaults are consulted
// only where the record leaves a field empty or zero.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sockopt/socket_dialer.h"
#include "component/resolver/resolver.h"

namespace lunvo::component::dialer {

using common::sockopt::NetDialer;
using NetDialerPtr = std::shared_ptr<const NetDialer>;

// A function of NetDialer's shape that is itself a NetDialer.
class NetDialerFunc final : public NetDialer {
public:
  using Fn = std::function<Task<Result<NetConnPtr>>(const Context& ctx, std::string network, std::string address)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Task<Result<NetConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) const override {
    return fn_(ctx, std::move(network), std::move(address));
  }

private:
  Fn fn_;
};

struct option {
  std::string interfaceName;  // empty: not set
  bool fallbackBind = false;  // bind by the interface's local address instead of its index
  bool addrReuse = false;     // SO_REUSEADDR on ListenPacket sockets
  int64_t routingMark = 0;    // 0: not set
  int64_t network = 0;        // families allowed: 0 both, 4 IPv4 only, 6 IPv6 only
  int64_t prefer = 0;         // preferred family: 0 none, 4, 6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;  // none: the process-wide proxy-server resolver
  NetDialerPtr netDialer;          // replaces the platform socket dialer
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithAddrReuse(bool v);
Option WithRoutingMark(int64_t mark);
// true: IPv4 only; false: IPv6 only.
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool v);
Option WithMPTCP(bool v);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
// Replaces the whole record by a copy of opt.
Option WithOption(option opt);

// A fresh record with every option applied in order.
option applyOptions(const std::vector<Option>& options);

}  // namespace lunvo::component::dialer
