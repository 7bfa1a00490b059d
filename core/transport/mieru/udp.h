#pragma once
// mieru sessions over UDP. Every packet stands alone:
//   nonce (24 bytes, fresh, with the user hint) | sealed metadata | prefix padding |
//   sealed payload | suffix padding
// under the session user's key, so each can be opened on its own. Each direction numbers its
// segments: the open request or response is 0, data segments follow from 1, the end after them.
// Every data and ack segment carries the sender's acknowledgement: its unacknowledged sequence
// is the next number it waits for (all before it came) and its window the number of segments
// from there it takes (kUdpWindow, 0 while its receive buffer is full); an ack's own sequence is
// the next number its sender will use. The receiver delivers in order, keeps up to kUdpWindow
// segments that came early and drops the rest (the sender repeats them). A sender keeps at most
// the smaller of kUdpWindow and the peer's window unacknowledged (at least one) and repeats each
// after kUdpRetransmit, giving the session up after kUdpMaxTries (telling the peer with a
// close). The open request is repeated until its response comes. The end of a direction is a
// close-session segment carrying the sequence after its last data segment, sent once every data
// segment is acknowledged, numbered after them and repeated until acknowledged (an ack past its
// number).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/stream_conn.h"
#include "transport/mieru/session.h"

namespace lunvo::transport::mieru {

inline constexpr size_t kUdpPayload = 1200;
inline constexpr size_t kUdpWindow = 128;
inline constexpr size_t kUdpReceiveBuffer = 4 << 20;
inline constexpr auto kUdpRetransmit = std::chrono::milliseconds(200);
inline constexpr int kUdpMaxTries = 40;
// An ack goes out this often when nothing else does, and a session whose peer has sent nothing
// for kUdpIdleTimeout ends: a peer that vanished never sends a close.
inline constexpr auto kUdpKeepAlive = std::chrono::seconds(5);
inline constexpr auto kUdpIdleTimeout = std::chrono::seconds(30);

// A sealed packet, and the opening of one (metadata and payload; "mieru: short packet", the
// cipher's and the metadata's errors).
std::vector<uint8_t> SealPacket(const Key& key, std::string_view user, const Metadata& m, std::span<const uint8_t> payload);
Result<Segment> OpenPacket(const Key& key, std::span<const uint8_t> packet);

using PacketSender = std::function<Task<Result<void>>(std::vector<uint8_t>)>;

class UdpSession final : public StreamConnBase,
                         public WriteCloser,
                         public AuthenticatedStream,
                         public std::enable_shared_from_this<UdpSession> {
public:
  UdpSession(asio::any_io_executor ex, bool client, uint32_t sessionId, std::string user, Key key, PacketSender send,
             Addr local, Addr remote, std::function<void()> onEnd);
  ~UdpSession() override;
  // Starts the repeat task (once the session is owned by a shared pointer).
  void Start();

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Ends the writing direction once every data segment is acknowledged.
  Result<void> CloseWrite() override;
  // Ends both directions (the peer learns it as with CloseWrite).
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  // A packet of this session from the peer (opened already).
  Task<void> OnSegment(Segment s);
  // Client: sends the open request with payload until the response comes (within timeout).
  Task<Result<void>> Open(std::span<const uint8_t> socks, std::chrono::steady_clock::duration timeout);
  const std::string& UserName() const override { return user_; }
  uint32_t SessionID() const { return sessionId_; }
  const Key& SessionKey() const { return key_; }
  // Server: the client's open request had this sequence number; its data follows it.
  void ExpectDataAfter(uint32_t openSeq);
  bool Ended() const;

private:
  struct Pending {
    std::vector<uint8_t> packet;
    std::chrono::steady_clock::time_point sent;
    int tries = 0;
  };
  static Task<void> repeatLoop(std::weak_ptr<UdpSession> self, asio::any_io_executor ex);
  // Under mu_: what the repeat task sends now; sets failed_ when a segment ran out of tries.
  std::vector<std::vector<uint8_t>> due(std::chrono::steady_clock::time_point now, bool& stop);
  std::vector<uint8_t> sealed(const Metadata& m, std::span<const uint8_t> payload) const;
  // Under mu_: the ack's fields, and what an acknowledgement from the peer changes.
  uint32_t unackSeq() const;
  uint16_t advertisedWindow() const;
  Metadata ackMeta() const;
  void acknowledged(uint32_t unackSeq, uint16_t window);
  size_t sendWindow() const;
  void wake();

  bool client_;
  uint32_t sessionId_;
  std::string user_;
  Key key_;
  PacketSender send_;
  Addr local_, remote_;
  std::function<void()> onEnd_;

  mutable std::mutex mu_;
  // guarded by mu_:
  uint32_t nextRecv_ = 1;  // the peer's open takes 0 (the server learns it from the open)
  std::map<uint32_t, std::vector<uint8_t>> early_;
  std::vector<uint8_t> buffered_;
  size_t bufferedAt_ = 0;
  std::optional<uint32_t> peerEnd_;  // the peer's end sequence
  uint32_t nextSend_ = 1;  // our open request or response is 0
  size_t peerWindow_ = kUdpWindow;
  std::map<uint32_t, Pending> unacked_;
  bool writeClosed_ = false, endSent_ = false, closed_ = false, failed_ = false, opened_ = false;
  bool ended_ = false;  // onEnd_ ran
  std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastKeepAlive_ = std::chrono::steady_clock::now();

  Signal readable_, writable_, openSeen_;
};

// The owning stream face of a UDP session (its repeat task and the socket's reader share the
// session); destroying it closes the session.
class UdpSessionConn final : public NetConn, public WriteCloser, public AuthenticatedStream {
public:
  explicit UdpSessionConn(std::shared_ptr<UdpSession> s) : s_(std::move(s)) {}
  ~UdpSessionConn() override { (void)s_->Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  Result<void> Close() override { return s_->Close(); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return s_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return s_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return s_->GetExecutor(); }
  const std::string& UserName() const override { return s_->UserName(); }

private:
  std::shared_ptr<UdpSession> s_;
};

// Client: a session over its own packet socket to the server (pc is owned; its reader task runs
// until the session ends), the open answered and the SOCKS5 reply read.
Task<Result<NetConnPtr>> OpenUdpSession(NetPacketConnPtr pc, Addr server, std::string user, std::string password,
                                        Request req);

// Server side of one UDP port: authenticates new peers' open requests against users and hands
// each new session with its request to accepted; runs until the socket closes. With seen, an
// open request from a new peer whose nonce was taken before is dropped (the client seals every
// repeat afresh, so only a replay repeats a nonce).
Task<void> ServeUdpPort(std::shared_ptr<NetPacketConn> pc, std::shared_ptr<const std::vector<ServerUser>> users,
                        bool hintMandatory, std::function<Task<void>(Incoming)> accepted,
                        std::shared_ptr<common::replay::WindowFilter> seen = nullptr);

}  // namespace lunvo::transport::mieru
