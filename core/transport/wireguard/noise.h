#pragma once
// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) with MAC1/MAC2 and cookie
// replies, and the transport data messages with their counters. Pure message work: no sockets,
// no clocks of its own (callers pass times), so it is tested byte for byte.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "transport/wireguard/blake2s.h"
#include "transport/wireguard/replay.h"

namespace lunvo::transport::wireguard {

using Key = Bytes32;
using Clock = std::chrono::steady_clock;

enum MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr uint64_t kRejectAfterMessages = (uint64_t(1) << 60);

// X25519 over libsodium. PublicFromPrivate clamps as X25519 does.
Key GeneratePrivate();
Key PublicFromPrivate(const Key& priv);
// The shared secret; fails on an all-zero result (a low-order point).
Result<Key> Dh(const Key& priv, const Key& pub);

// TAI64N of the wall clock: 12 bytes, big-endian, that a responder compares to refuse replays.
std::array<uint8_t, 12> Tai64nNow();

// One session's keys and counters.
struct Keypair {
  Key send{};
  Key recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  Clock::time_point created{};
  uint64_t send_counter = 0;  // next counter to send
  ReplayWindow replay;
};

// What one side knows of itself and of the peer.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
};

// MAC1/MAC2 for messages sent to a peer, and the cookie it last handed us.
class CookieGenerator {
public:
  void Init(const Key& peer_public);
  // Fills the last 32 bytes (mac1 then mac2) of an initiation or response.
  void AddMacs(std::span<uint8_t> msg, Clock::time_point now);
  // A cookie reply for the last message we sent; refuses one that does not decrypt.
  Result<> ConsumeReply(std::span<const uint8_t> msg, Clock::time_point now);
  bool HasCookie(Clock::time_point now) const;

private:
  Key mac1_key_{};
  Key cookie_key_{};
  Bytes16 last_mac1_{};
  bool have_last_mac1_ = false;
  Bytes16 cookie_{};
  std::optional<Clock::time_point> cookie_time_;
};

// The receiving side of MAC checks: MAC1 against our own key, MAC2 against the cookie of the
// sender's address, and cookie replies under load.
class CookieChecker {
public:
  void Init(const Key& our_public);
  bool CheckMac1(std::span<const uint8_t> msg) const;
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, Clock::time_point now);
  // The cookie reply to msg from source (the address bytes: IP then port).
  std::vector<uint8_t> MakeReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                                 std::span<const uint8_t> source, Clock::time_point now);

private:
  Bytes32 cookie(std::span<const uint8_t> source, Clock::time_point now);
  Key mac1_key_{};
  Key cookie_key_{};
  Bytes32 secret_{};
  std::optional<Clock::time_point> secret_time_;
};

// One handshake in flight, either side.
class Handshake {
public:
  Handshake(StaticIdentity self, Key peer_public, Key psk);
  // Initiator: the 148-byte initiation with local_index as sender; macs added by the caller.
  Result<std::vector<uint8_t>> CreateInitiation(uint32_t local_index, std::optional<Key> ephemeral = {},
                                                std::optional<std::array<uint8_t, 12>> timestamp = {});
  // Initiator: the peer's response; gives the session's keys.
  Result<Keypair> ConsumeResponse(std::span<const uint8_t> msg, Clock::time_point now);

  // Responder: reads an initiation meant for us. The peer's static key must equal peer_public;
  // the timestamp must be newer than last_timestamp (refuses replayed initiations).
  Result<> ConsumeInitiation(std::span<const uint8_t> msg, const std::array<uint8_t, 12>& last_timestamp);
  const std::array<uint8_t, 12>& Timestamp() const { return timestamp_; }
  // Responder: the 92-byte response and the session's keys.
  Result<std::vector<uint8_t>> CreateResponse(uint32_t local_index, Keypair* out, Clock::time_point now,
                                              std::optional<Key> ephemeral = {});

  // Reads the static key from an initiation without a known peer (to find which peer sent it).
  static Result<Key> PeekInitiator(const StaticIdentity& self, std::span<const uint8_t> msg);

  uint32_t LocalIndex() const { return local_index_; }

private:
  void mixHash(std::span<const uint8_t> data);
  StaticIdentity self_;
  Key peer_public_;
  Key psk_;
  Key precomputed_ss_{};
  Bytes32 hash_{};
  Bytes32 chain_{};
  Key ephemeral_priv_{};
  Key remote_ephemeral_{};
  uint32_t local_index_ = 0;
  uint32_t remote_index_ = 0;
  std::array<uint8_t, 12> timestamp_{};
  enum class State { kEmpty, kInitiationSent, kInitiationConsumed } state_ = State::kEmpty;
};

// Transport data. Encrypt pads the plaintext to a multiple of 16 bytes; an empty payload is a
// keep-alive. Decrypt checks the counter against the keypair's replay window after the tag.
Result<std::vector<uint8_t>> EncryptTransport(Keypair& kp, std::span<const uint8_t> plaintext);
Result<std::vector<uint8_t>> DecryptTransport(Keypair& kp, std::span<const uint8_t> msg);

uint32_t ReadLe32(const uint8_t* p);
void WriteLe32(uint8_t* p, uint32_t v);

}  // namespace lunvo::transport::wireguard
