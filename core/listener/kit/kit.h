#pragma once
// What the listeners' accept and receive loops share beyond the inbound toolkit: the pause
// between repeated socket errors, and the deadline a client has for its handshake.

#include <chrono>

namespace lunvo::listener::kit {

// Back-off between repeated accept or receive errors (descriptor exhaustion and the like): 5 ms
// doubling up to 1 s, reset by a success, so a failing socket does not spin a thread.
class ErrorBackoff {
public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

private:
  std::chrono::milliseconds delay_{0};
};

// How long an accepted client has, from the accept, to finish its handshake (TLS front, SOCKS
// negotiation, HTTP request head) and be handed on; a kept-alive HTTP connection has as long
// again for each next request head. A client that sends nothing, or trickles a head, would
// otherwise hold its descriptor and task for as long as it likes.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};
std::chrono::steady_clock::duration HandshakeTimeout();
// Process-wide; tests shorten it. Applies to connections accepted (or heads awaited) from then on.
void SetHandshakeTimeout(std::chrono::steady_clock::duration d);
// The deadline of a handshake starting now.
std::chrono::steady_clock::time_point HandshakeDeadline();

// How long a server connection or session that carries several streams (HTTP/2, XHTTP) stays
// open with none of them open, once a client on it was accepted. Process-wide; tests shorten it.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{180};
std::chrono::steady_clock::duration IdleTimeout();
void SetIdleTimeout(std::chrono::steady_clock::duration d);

}  // namespace lunvo::listener::kit
