#pragma once
// The translation table of the system stack, one per address family: each TCP flow read from
// the adapter gets a port of the fake client address, by which the connection the kernel
// listener accepts is traced back to the flow.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/base/netip.h"

namespace lunvo::listener::tun {

struct FlowKey {
  AddrPort src, dst;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept {
    return std::hash<AddrPort>()(k.src) * 31 + std::hash<AddrPort>()(k.dst);
  }
};

class Nat {
public:
  // Idle flows are forgotten after idle while only their SYN has been seen, after established
  // once the client has sent more (an idle interactive session must outlive the two hours a
  // NAT owes established TCP), and after closing once a FIN or RST went by.
  Nat(uint16_t firstPort = 10000, uint16_t lastPort = 65535, std::chrono::seconds idle = std::chrono::minutes(10),
      std::chrono::seconds closing = std::chrono::seconds(60),
      std::chrono::seconds established = std::chrono::minutes(124));
  // The port of a flow; a new flow gets one only when create is set, and none when every port
  // is taken.
  std::optional<uint16_t> Lookup(const FlowKey& key, bool create);
  // The flow behind a fake client's port.
  std::optional<FlowKey> Flow(uint16_t port);
  // A FIN or RST went by: the flow is forgotten sooner.
  void Closing(uint16_t port);
  // Forgets the flows past their time.
  void Sweep();
  size_t Size();

private:
  struct Entry {
    FlowKey key;
    std::chrono::steady_clock::time_point last;
    bool closing = false;
    bool established = false;  // the client sent more than the SYN
  };
  std::mutex mu_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byFlow_;
  std::unordered_map<uint16_t, Entry> byPort_;
  uint16_t first_, last_, next_;
  std::chrono::seconds idle_, closing_, established_;
};

}  // namespace lunvo::listener::tun
