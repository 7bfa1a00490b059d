#pragma once
// The user-space network stack: lwIP, as Debian packages it, runs the TCP of the adapter's
// streams; UDP datagrams and ICMP echoes take the engine's own datagram path.
//
// How lwIP is made to accept connections to any address and port, with nothing changed in the
// library:
// - lwIP keeps its whole state in globals behind one core lock (its own thread runs the timers
//   under that lock). The inbound has a private copy of the library (component/lwip), shared
//   with no other stack of the process, so one such stack runs per process, and every call into
//   lwIP takes the lock. The stack feeds packets and runs its connections' calls on one thread (the
//   adapter's reader; a strand in tests); lwIP's
//   callbacks only move bytes in or out of a connection's buffers and wake its waiters.
// - lwIP's interface takes a packet only when it is addressed to the interface's own address.
//   Just before each packet goes in, its destination address is written into the interface (a
//   plain field write: lwIP's address-change call would abort every connection on the old
//   address). Connections are matched by their own four addresses, so the interface's current
//   address matters to nothing else.
// - A listener on the any-address is opened on each new SYN's destination port and kept while
//   the stack runs. A connection it accepts is bound to the address and port the client asked
//   for, so every reply leaves with the right source.
// - lwIP sends TCP only; anything else it would make (router solicitations) is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "listener/tun/device.h"
#include "listener/tun/segment_join.h"

namespace lunvo::listener::tun {

class UserStack : public std::enable_shared_from_this<UserStack> {
public:
  // Called with lwIP's core lock held: must not call back into the stack.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  // Called on ex for each accepted stream.
  using Accept = std::function<void(NetConnPtr conn, const AddrPort& src, const AddrPort& dst)>;
  // Runs a task, in order, on the one thread or strand that drives lwIP.
  using Post = std::function<void(std::function<void()> task)>;

  // ex: where accepted streams are handed out and their waits run. post: where the stack runs
  // its calls into lwIP; empty for a strand of ex. Fails while another user-space stack is
  // open in this process.
  static Result<std::shared_ptr<UserStack>> Open(asio::any_io_executor ex, uint32_t mtu, Output output, Accept accept,
                                                 Post post = {});
  ~UserStack();
  UserStack(const UserStack&) = delete;
  UserStack& operator=(const UserStack&) = delete;

  // IP packets read from the adapter (checked before use); only TCP goes into lwIP, the rest is
  // ignored. Takes the core lock once for the whole batch.
  void Input(std::span<const std::span<const uint8_t>> packets);
  void Input(std::span<const uint8_t> packet) { Input(std::span(&packet, 1)); }
  // From here on, the segments lwIP sends back to back while it handles input or a
  // connection's call are joined into large offloaded segments and written with write (the
  // adapter must take virtio-net headers). Called before any traffic.
  void JoinSegments(SegmentJoiner::WriteFrame write);
  // Resets every connection, closes the listeners and removes the interface; idempotent.
  void Close();

  // The ports with a listener (tests).
  size_t ListenerCount();

  struct Impl;

private:
  explicit UserStack(asio::any_io_executor ex);
  std::unique_ptr<Impl> impl_;
};

// The "gVisor" entry of the stack setting: TCP on the user-space stack above, UDP and ICMP on the
// engine's datagram path.
Result<StackPtr> NewUserStack(StackOptions options);

}  // namespace lunvo::listener::tun
