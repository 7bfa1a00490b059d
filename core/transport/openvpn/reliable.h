#pragma once
// The reliable layer of the control channel without any I/O: message ids, acknowledgements,
// in-order delivery of received payloads (each once), resending of unacknowledged packets after
// a short timeout, and the split of long writes over several packets. The channel that moves
// packets feeds it what arrives and sends what it returns.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "transport/openvpn/control.h"

namespace lunvo::transport::openvpn {

// A server accepts control packets up to a limit well above this: a packet of ours (payload,
// header, tls-crypt and up to kMaxPiggybackAcks acknowledgements) stays under 1,250 bytes.
inline constexpr size_t kMaxControlPayload = 1100;
inline constexpr size_t kMaxPiggybackAcks = 8;
// Received message ids held for later delivery while an earlier one is missing.
inline constexpr uint32_t kReceiveWindow = 64;
inline constexpr std::chrono::milliseconds kResendTimeout{1000};

class ReliableState {
public:
  using Clock = std::chrono::steady_clock;

  explicit ReliableState(SessionID local, uint8_t keyID = 0) : local_(local), keyID_(keyID) {}

  const SessionID& Local() const { return local_; }
  const SessionID& Remote() const { return remote_; }

  // Numbers payload (split into packets of at most kMaxControlPayload bytes; an empty payload
  // is one empty packet) and records the packets as unacknowledged. Returns them to send.
  Result<std::vector<ControlPacket>> Queue(Opcode op, std::span<const uint8_t> payload, Clock::time_point now);
  // A P_ACK_V1 of the acknowledgements not yet sent, if there are any.
  std::optional<ControlPacket> TakeAck();
  // Packets unacknowledged for kResendTimeout, sent again under their message id.
  std::vector<ControlPacket> DueResends(Clock::time_point now);
  // The earliest time a resend falls due; none when nothing waits for an acknowledgement.
  std::optional<Clock::time_point> NextResend() const;

  // Takes a received packet: learns the server's session id, drops what it acknowledges,
  // records its message id for acknowledgement, and returns the packets now deliverable in
  // message-id order (a duplicate or an id beyond the window gives none).
  std::vector<ControlPacket> Receive(ControlPacket p);

  size_t Unacknowledged() const { return pending_.size(); }
  size_t AcksWaiting() const { return ackPending_.size(); }

private:
  struct Sent {
    ControlPacket packet;
    Clock::time_point sentAt;
  };
  void AddAcks(ControlPacket& p, size_t max);

  SessionID local_;
  SessionID remote_{};
  uint8_t keyID_;
  uint32_t sendMessage_ = 0;
  uint32_t receiveNext_ = 0;
  std::vector<uint32_t> ackPending_;
  std::map<uint32_t, Sent> pending_;
  std::map<uint32_t, ControlPacket> held_;
};

}  // namespace lunvo::transport::openvpn
