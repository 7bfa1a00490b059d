#pragma once
// What the tunnel carries for the Sudoku layer without knowing it: the early-handshake hooks
// (the first Sudoku handshake riding in the session-opening exchange), the in-band upgrade,
// and the connection kinds the server hands back (a replaying connection and a stream marked
// with the user its early handshake authenticated).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/net/forwarding_conn.h"

namespace lunvo::transport::sudoku::httpmask {

// Client hooks, made by the Sudoku layer for one dial.
struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;  // sent with the session-opening request
  // Takes the server's early payload; an error fails the dial. Runs on the dialing coroutine's
  // executor.
  std::function<Task<Result<void>>(std::vector<uint8_t>)> HandleResponse;
  std::function<bool()> Ready;  // absent: ready whenever WrapConn is given
  // Wraps the tunnel: on success it takes conn (moving it into the result). A null result with
  // no error leaves conn, and the tunnel itself is used.
  std::function<Result<NetConnPtr>(NetConnPtr& conn)> WrapConn;
};
using ClientEarlyHandshakePtr = std::shared_ptr<ClientEarlyHandshake>;

// Runs the ordinary Sudoku client handshake over a fresh tunnel (it owns the tunnel then).
using UpgradeFunc = std::function<Task<Result<NetConnPtr>>(NetConnPtr&& tunnel)>;

// Server hooks.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  std::function<Result<NetConnPtr>(NetConnPtr& conn)> WrapConn;  // as ClientEarlyHandshake::WrapConn
  std::string UserHash;
};
struct TunnelServerEarlyHandshake {
  // Answers the client's early payload; runs on the serving coroutine's executor.
  std::function<Task<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t> early)> Prepare;
};
using TunnelServerEarlyHandshakePtr = std::shared_ptr<const TunnelServerEarlyHandshake>;

// A connection that names the user its early handshake authenticated.
class EarlyHandshakeUserHashCarrier {
public:
  virtual ~EarlyHandshakeUserHashCarrier() = default;
  virtual std::string HTTPMaskEarlyHandshakeUserHash() const = 0;
};

class EarlyHandshakeConn final : public common::net::ForwardingConn, public EarlyHandshakeUserHashCarrier {
public:
  EarlyHandshakeConn(NetConnPtr&& inner, std::string userHash)
      : common::net::ForwardingConn(std::move(inner)), user_hash_(std::move(userHash)) {}
  std::string HTTPMaskEarlyHandshakeUserHash() const override { return user_hash_; }

private:
  std::string user_hash_;
};

// The user hash and true when conn itself carries one; "" and false otherwise (also for null).
std::pair<std::string, bool> EarlyHandshakeUserHash(const NetConn* conn);

// Client hand-over of a fresh tunnel: the early handshake's WrapConn when it completed, else the
// upgrade, else the tunnel itself. On an error the tunnel is closed.
Task<Result<NetConnPtr>> ApplyEarlyHandshakeOrUpgrade(NetConnPtr&& tunnel, const ClientEarlyHandshakePtr& early,
                                                      const UpgradeFunc& upgrade);

// Replays the bytes the front already read, then reads the connection. It remembers whether the
// request was refused (meant for a fallback) and every byte it was made with.
class PreBufferedConn final : public common::net::ForwardingConn, public WriteCloser, public ReadCloser {
public:
  PreBufferedConn(NetConnPtr&& inner, std::vector<std::byte> recorded, bool rejected);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  bool IsHTTPMaskRejected() const { return rejected_; }
  // A copy of every byte the connection was made with, whatever has been read since.
  std::vector<std::byte> GetBufferedAndRecorded() const { return recorded_; }
  // The connection beneath, for a reader that has taken every replayed byte.
  NetConnPtr TakeInner() { return std::move(inner_); }

private:
  std::vector<std::byte> recorded_;
  size_t pos_ = 0;  // bytes of recorded_ handed out
  bool rejected_;
};

}  // namespace lunvo::transport::sudoku::httpmask
