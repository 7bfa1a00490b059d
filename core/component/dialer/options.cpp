/*
 * Builds the settings of a dial by running small setter closures over a default record. Each
 * closure owns its captured value and copies it out, so one Option can serve many dials; where two
 * set the same field, the later one stands.
 */
#include "component/dialer/options.h"

namespace lunvo::component::dialer {

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool v) {
  return [v](option& o) { o.addrReuse = v; };
}
Option WithRoutingMark(int64_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool v) {
  return [v](option& o) { o.tfo = v; };
}
Option WithMPTCP(bool v) {
  return [v](option& o) { o.mpTcp = v; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option opt) {
  // Settings made earlier in the list are lost here; options after this one still edit the copy.
  return [opt = std::move(opt)](option& o) { o = opt; };
}

option applyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& f : options) {
    // Calling an empty std::function would throw, so empty entries are skipped.
    if (f) f(o);
  }
  return o;
}

}  // namespace lunvo::component::dialer
