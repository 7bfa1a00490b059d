#pragma once
// The connections of the VLESS encryption layer after its handshake.
//
// CommonConn cuts the stream into records that look like TLS 1.3 application data:
// 0x17 0x03 0x03, a 2-byte body length L (plaintext + 16), and the plaintext sealed with the
// direction's counter nonce, the five header bytes as additional data. A writer puts at most 8192
// bytes in a record; a reader takes L from 17 to 17000. When a direction's counter reaches all
// ones, that record is the last under its key, and the whole record (header and body) becomes
// the context of the next key. It offers TLSLayer, so XTLS Vision can step around it once the
// inner session allows.
//
// XorConn, below a CommonConn in "random" mode, masks the five header bytes of every record with
// an AES-CTR keystream per direction; bodies pass as they are (they already look random).
//
// One reading and one writing task at a time. A read interrupted by a deadline or cancellation
// goes on where it stopped at the next call, so the record stream stays in step.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/tls_layer.h"
#include "common/net/forwarding_conn.h"
#include "transport/vless/encryption/crypto.h"

namespace lunvo::transport::vless::encryption {

class ClientInstance;

class XorConn final : public common::net::ForwardingConn {
public:
  // peerCtr may come later (SetPeerCTR), before the first masked byte arrives.
  XorConn(NetConnPtr&& inner, CtrPtr ctr, CtrPtr peerCtr, size_t outSkip, size_t inSkip);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  void SetPeerCTR(CtrPtr c) { in_.ctr = std::move(c); }

private:
  struct Side {
    CtrPtr ctr;
    size_t skip = 0;
    std::array<uint8_t, kHeaderSize> header{};
    size_t got = 0;
  };
  // Masks (out) or unmasks (in) the header bytes of b, in place.
  static void walk(Side& s, std::span<uint8_t> b, bool outgoing);

  Side out_, in_;
  std::vector<uint8_t> buf_;  // the writer's copy of what it masks
};

class CommonConn final : public common::net::ForwardingConn, public TLSLayer {
public:
  CommonConn(NetConnPtr&& inner, bool useAES) : BasicForwardingConn(std::move(inner)), UseAES(useAES) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

  // "random" mode: an XorConn goes between this connection and the one below.
  void PutXorBelow(CtrPtr ctr, CtrPtr peerCtr, size_t outSkip, size_t inSkip);
  XorConn* Xor() const { return xor_; }

  // TLSLayer: its records stand in for TLS 1.3 application data, and it holds no record bytes
  // between reads.
  bool HandshakeComplete() const override { return true; }
  uint16_t NegotiatedVersion() const override { return 0x0304; }
  NetConn* RecordConn() const override { return inner_.get(); }
  size_t DecryptedPending() const override { return held_.size() - heldOff_; }
  size_t TakeDecrypted(std::span<std::byte> out) override;
  size_t UndecryptedPending() const override { return 0; }
  size_t TakeUndecrypted(std::span<std::byte>) override { return 0; }

  // Set by the handshake; afterwards the writer owns AEAD and PreWrite, the reader the rest.
  bool UseAES;
  std::shared_ptr<ClientInstance> Client;  // a 0-RTT client until the first header is accepted
  std::vector<uint8_t> UnitedKey;
  std::vector<uint8_t> PreWrite;  // sent in front of the first record
  AeadPtr AEAD;
  AeadPtr PeerAEAD;                   // none until the peer's 16 random bytes are read
  std::optional<size_t> PeerPadding;  // the sealed handshake padding the first read drops

private:
  Task<Result<void>> readPreamble();

  XorConn* xor_ = nullptr;
  // Reading side: progress of the piece being read, kept across interrupted reads.
  std::array<uint8_t, 16> peerRandom_{};
  std::array<uint8_t, kHeaderSize> header_{};
  size_t got_ = 0;
  bool haveHeader_ = false;
  size_t bodyLen_ = 0;
  std::vector<uint8_t> rawInput_;
  std::vector<uint8_t> held_;  // opened bytes that did not fit the caller's buffer
  size_t heldOff_ = 0;
  // Writing side: one array for every record of a write.
  std::array<uint8_t, kHeaderSize + kMaxPlain + kOverhead> out_{};
};

}  // namespace lunvo::transport::vless::encryption
