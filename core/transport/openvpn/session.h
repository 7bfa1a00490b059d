#pragma once
// One OpenVPN client session on the engine's io executors: the hard reset, the TLS session of
// the control channel (our TLS client over the reliable layer), key-method 2, the push request
// and reply, the data-channel keys, and then whole IP packets in and out.
//
// Every task of the session (the link reader, the timer of resends and keep-alive, the control
// drain after the handshake) is a coroutine on the link's executor; nothing blocks. After the
// handshake the client pings at the pushed "ping" interval, a silence longer than the pushed
// "ping-restart" ends the session, received pings never reach the caller, later control
// messages are read and dropped, and a soft reset from the server (a renegotiation, which this
// client does not do) ends the session. An ended session stays ended: its owner makes a new one.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "common/base/channel.h"
#include "common/base/clock.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/keepalive.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/push.h"
#include "transport/openvpn/reliable.h"

namespace lunvo::component::tlsclient {
class UConn;
}

namespace lunvo::transport::openvpn {

// The error of a session the server asked to renegotiate.
const Error& ErrSoftReset();
// The error of a session the server fell silent on for longer than its ping-restart.
const Error& ErrPingRestart();

// Where the session reads the time for its resends and keep-alive, and how often its timer task
// looks; tests move a fake clock by hand and shorten the look instead of waiting out the
// protocol's seconds. Without a clock the steady clock is read.
struct Timers {
  std::shared_ptr<const Clock> clock;
  std::chrono::milliseconds tick{200};
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // cfg: prepared (Prepare); it must outlive the session. The link belongs to the session.
  static Result<std::shared_ptr<Session>> New(const ClientConfig* cfg, std::unique_ptr<PacketLink> link,
                                              Timers timers = {});
  ~Session();

  // The whole handshake; without a deadline in ctx it is bounded by 30 s. Its error ends the
  // session.
  Task<Result<PushReply>> Handshake(Context ctx);

  // One IP packet from the server; fails with the session's end.
  Task<Result<Bytes>> ReadIPPacket();
  Task<Result<void>> WriteIPPacket(std::span<const uint8_t> ip);

  // Ends the session (idempotent, any thread): pending reads end with the reason (the
  // closed-connection error when none is given).
  void Close(Error reason = {});
  // Why the session ended; absent while it runs.
  Error Err() const;
  // Where the session's tasks run (the link's executor).
  asio::any_io_executor Executor() const { return ex_; }

  struct ControlConn;

private:
  Session(const ClientConfig* cfg, std::unique_ptr<PacketLink> link, TLSCrypt tc, SessionID local, Timers timers);
  MonoTime now() const { return timers_.clock ? timers_.clock->Mono() : std::chrono::steady_clock::now(); }

  static Task<void> readLoop(std::shared_ptr<Session> s);
  static Task<void> timerLoop(std::shared_ptr<Session> s);
  static Task<void> drainControl(std::shared_ptr<Session> s);
  Task<Result<PushReply>> handshake(Context ctx);
  // Encodes each packet with the next tls-crypt packet id and sends them in that order.
  Task<Result<void>> sendControl(std::vector<ControlPacket> packets);
  Task<Result<void>> queueControl(Opcode op, std::span<const uint8_t> payload);
  Task<Result<void>> writeData(std::span<const uint8_t> plain);
  void onControl(std::vector<ControlPacket> delivered);
  void wake();
  // Waits until the wake-up channel fires or the session ends.
  Task<Result<void>> waitWake();
  // One chunk of the TLS session's data, up to 4096 bytes.
  Task<Result<Bytes>> readTLS();

  const ClientConfig* cfg_;
  std::unique_ptr<PacketLink> link_;
  TLSCrypt tc_;
  const Timers timers_;
  asio::any_io_executor ex_;

  // Write order on the link is packet-id order: one writer at a time (a one-token channel,
  // since the wait spans co_awaits).
  Channel<int> writeSlot_;
  Channel<int> wake_;       // one pending wake-up for the one waiter of the handshake
  Channel<Bytes> ipIn_;     // IP packets for ReadIPPacket

  mutable std::mutex mu_;   // guards what follows; never held across co_await
  ReliableState rel_;
  uint32_t packetID_ = 0;
  bool serverReset_ = false;
  Bytes tlsIn_;             // TLS bytes delivered in order, not yet read
  Error err_;
  std::unique_ptr<Keepalive> keepalive_;  // set when the data channel is

  std::atomic<bool> established_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<DataChannel> data_;     // set once before established_
  std::shared_ptr<component::tlsclient::UConn> tls_;
};

}  // namespace lunvo::transport::openvpn
