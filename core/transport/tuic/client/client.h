#pragma once
// A TUIC client keeps one QUIC session to one server at a time and carries over it TCP
// connections (a Connect on a bidirectional stream each) and UDP associations (Packet commands in
// datagrams or on unidirectional streams). It counts its open streams and associations against a
// limit; a closed stream or association gives its count back 5 s later.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "constant/metadata.h"
#include "transport/quic/quic.h"
#include "transport/tuic/types/types.h"

namespace lunvo::transport::tuic::client {

struct ClientOption {
  int Version = 5;                          // 4 or 5
  std::array<uint8_t, 32> Token{};          // version 4, already derived
  std::array<uint8_t, 16> Uuid{};           // version 5
  std::string Password;                     // version 5
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Native;
  std::chrono::milliseconds RequestTimeout{0};  // version 4: wait for the Response (0: no limit)
  size_t MaxUdpRelayPacketSize = 1170;
  // Version 4: a connection is handed out as soon as its Connect is written; its first read
  // reads the Response (a refusal fails that read and every later one).
  bool FastOpen = false;
  int64_t MaxOpenStreams = 100;
  // How long a closed stream or association stays counted.
  std::chrono::milliseconds GiveBackDelay{5000};
};

using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(Context)>;

// "tuic: too many open streams", recognised by identity (also wrapped).
const Error& ErrTooManyOpenStreams();
// "tuic: client closed".
const Error& ErrClientClosed();

class Client {
public:
  static std::shared_ptr<Client> New(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dial);
  virtual ~Client() = default;
  virtual Task<Result<NetConnPtr>> DialContext(Context ctx, const constant::Metadata& m) = 0;
  virtual Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual std::chrono::steady_clock::time_point LastVisited() const = 0;
  virtual void SetLastVisited(std::chrono::steady_clock::time_point t) = 0;
  virtual void Close() = 0;
  // What a network error on session does: ends it (the current one when none is given) and
  // the associations made on it; the next call dials a new session.
  virtual void ForceClose(quic::ConnectionPtr session, Error e) = 0;
  // The current session (none before the first dial and after a forced close).
  virtual quic::ConnectionPtr Session() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace lunvo::transport::tuic::client
