#pragma once
// The shared handler of a protocol server: its connections' inbound is named by the server's
// default ("DEFAULT-" and the protocol in capitals, with no special rules) unless the listener
// gave additions of its own, and its multiplex sessions follow the server's settings.
#include <string>
#include <utility>

#include "listener/handler/handler.h"

namespace lunvo::listener::handler {

// Mux: the server settings' multiplex record (padding and Brutal settings).
template <class Mux>
Result<ListenerHandlerPtr> NewServerHandler(constant::Tunnel& tunnel, constant::Type type,
                                            const std::string& defaultInName,
                                            adapter::inbound::Additions additions, const Mux& mux) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(defaultInName), adapter::inbound::WithSpecialRules("")};
  }
  ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = type;
  hc.Additions = std::move(additions);
  hc.MuxOption.Padding = mux.Padding;
  hc.MuxOption.Brutal = {mux.Brutal.Enabled, mux.Brutal.Up, mux.Brutal.Down};
  return NewListenerHandler(std::move(hc));
}

}  // namespace lunvo::listener::handler
