#pragma once
// The user-space network stack: lwIP runs the TCP of the adapter's streams, on a promiscuous
// component/netstack device (its own private copy of the library, driven on one executor: no
// thread of its own, no lock); UDP datagrams and ICMP echoes take the engine's own datagram path.
// The device accepts connections to any address and port, each bound to the address and port
// the client asked for, and sends TCP only.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "listener/tun/device.h"
#include "listener/tun/segment_join.h"

namespace lunvo::component::netstack {
class Device;
}

namespace lunvo::listener::tun {

class UserStack : public std::enable_shared_from_this<UserStack> {
public:
  // Called on the stack's executor for each packet it sends: must not call back into the stack.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  // Called on the stack's executor for each accepted stream.
  using Accept = std::function<void(NetConnPtr conn, const AddrPort& src, const AddrPort& dst)>;

  // ex: where lwIP runs, the streams' waits too, and accepted streams are handed out (an io
  // thread's executor; any executor that more than one thread runs is given a strand).
  static Result<std::shared_ptr<UserStack>> Open(asio::any_io_executor ex, uint32_t mtu, Output output, Accept accept);
  ~UserStack();
  UserStack(const UserStack&) = delete;
  UserStack& operator=(const UserStack&) = delete;

  // IP packets read from the adapter (checked before use); only TCP goes into lwIP, the rest is
  // ignored. On the stack's executor they go in, and lwIP's answers out, before this returns;
  // from any other thread (tests) the call waits for that, so it must not come from an io
  // thread other than the stack's.
  void Input(std::span<const std::span<const uint8_t>> packets) { Input(packets, {}); }
  void Input(std::span<const uint8_t> packet) { Input(std::span(&packet, 1)); }
  // The same, with checksummed[i] non-zero where this process has just written packet i's
  // checksums itself (CompleteOffloaded did): lwIP takes those without checking them again.
  void Input(std::span<const std::span<const uint8_t>> packets, std::span<const uint8_t> checksummed);
  // From here on, the segments lwIP sends back to back while it handles input or a
  // connection's call are joined into large offloaded segments and written with write (the
  // adapter must take virtio-net headers). Called before any traffic.
  void JoinSegments(SegmentJoiner::WriteFrame write);
  // Resets every connection, closes the listeners and removes the interface; idempotent. Once
  // it returns, output and accept are not called any more (a call running on the stack's
  // executor is waited for); the resets reach output only when Close is called there.
  void Close();

  // The ports with a listener (tests).
  size_t ListenerCount();
  asio::any_io_executor Executor() const { return ex_; }

private:
  UserStack() = default;
  asio::any_io_executor ex_;
  std::shared_ptr<component::netstack::Device> device_;
  // Where the device's packets and connections go. The device's callbacks hold it themselves,
  // so a packet costs no look-up of the stack; Close empties it.
  struct Sink {
    // Held while output or accept runs, and by Close.
    std::mutex mu;
    bool closed = false;  // mu
    Output output;        // mu
    Accept accept;        // mu
    // Set on the stack's executor; used there, under mu.
    std::unique_ptr<SegmentJoiner> joiner;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// The "gVisor" entry of the stack setting: TCP on the user-space stack above, UDP and ICMP on the
// engine's datagram path.
Result<StackPtr> NewUserStack(StackOptions options);

}  // namespace lunvo::listener::tun
