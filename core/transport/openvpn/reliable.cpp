/*
 * Numbers outgoing control packets, keeps each until the peer acknowledges it, and puts received
 * ones back in order. Queue and DueResends build packets to send, and AddAcks loads them with the
 * acknowledgements Receive has collected; TakeAck serves when no other packet is going out.
 * Nothing here locks or reads a clock, so callers serialize the calls and pass the time in.
 */
#include "transport/openvpn/reliable.h"

#include <algorithm>

namespace lunvo::transport::openvpn {

// Moves ids out of ackPending_: an id leaves on one packet, and if that packet is lost, the peer's
// repeat makes Receive queue the id again.
void ReliableState::AddAcks(ControlPacket& p, size_t max) {
  const size_t n = std::min(max, ackPending_.size());
  p.ackIDs.assign(ackPending_.begin(), ackPending_.begin() + n);
  ackPending_.erase(ackPending_.begin(), ackPending_.begin() + n);
  p.ackRemoteSession = remote_;
}

Result<std::vector<ControlPacket>> ReliableState::Queue(Opcode op, std::span<const uint8_t> payload,
                                                        Clock::time_point now) {
  if (!HasMessageID(op)) return Failf("opcode {} cannot carry a reliable message", OpcodeName(op));
  std::vector<ControlPacket> out;
  size_t off = 0;
  // A do-while, so an empty payload still makes one packet; 5000 bytes make four of 1100 and one
  // of 600.
  do {
    const size_t n = std::min(kMaxControlPayload, payload.size() - off);
    ControlPacket p;
    p.op = op;
    p.keyID = keyID_;
    p.localSession = local_;
    p.messageID = sendMessage_++;
    p.payload.assign(payload.begin() + off, payload.begin() + off + n);
    AddAcks(p, kMaxPiggybackAcks);
    off += n;
    pending_[p.messageID] = Sent{p, now};
    out.push_back(std::move(p));
  } while (off < payload.size());
  return out;
}

std::optional<ControlPacket> ReliableState::TakeAck() {
  if (ackPending_.empty()) return std::nullopt;
  ControlPacket p;
  p.op = Opcode::AckV1;
  p.keyID = keyID_;
  p.localSession = local_;
  AddAcks(p, 255);
  return p;
}

std::vector<ControlPacket> ReliableState::DueResends(Clock::time_point now) {
  std::vector<ControlPacket> out;
  for (auto& [id, s] : pending_) {
    if (now - s.sentAt < kResendTimeout) continue;
    s.sentAt = now;
    ControlPacket p = s.packet;
    // Replaces the acknowledgements stored at the first sending by those pending now.
    AddAcks(p, kMaxPiggybackAcks);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<ReliableState::Clock::time_point> ReliableState::NextResend() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, s] : pending_)
    if (!next || s.sentAt + kResendTimeout < *next) next = s.sentAt + kResendTimeout;
  return next;
}

std::vector<ControlPacket> ReliableState::Receive(ControlPacket p) {
  if (IsZero(remote_) && p.localSession != local_) remote_ = p.localSession;
  // Done before the HasMessageID test, since a bare acknowledgement has no message id of its own.
  for (uint32_t id : p.ackIDs) pending_.erase(id);
  std::vector<ControlPacket> out;
  if (!HasMessageID(p.op)) return out;
  const uint32_t id = p.messageID;
  // With receiveNext_ at 3, id 66 is 63 ahead and held, id 67 is 64 ahead and ignored, and id 1
  // wraps to 0xFFFFFFFE, an old one.
  const uint32_t ahead = id - receiveNext_;  // modulo 2^32: an old id is a huge distance
  // A repeat is acknowledged again (our earlier acknowledgement may be what got lost); an id
  // too far ahead is neither held nor acknowledged, so the server sends it again later.
  if (ahead >= kReceiveWindow && id - receiveNext_ < 0x80000000u) return out;
  if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end()) ackPending_.push_back(id);
  if (ahead >= kReceiveWindow) return out;  // already delivered
  held_.emplace(id, std::move(p));
  for (auto it = held_.find(receiveNext_); it != held_.end(); it = held_.find(receiveNext_)) {
    out.push_back(std::move(it->second));
    held_.erase(it);
    ++receiveNext_;
  }
  return out;
}

}  // namespace lunvo::transport::openvpn
