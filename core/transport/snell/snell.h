#pragma once
// The client side of the Snell protocol (versions 1 to 3): the Shadowsocks AEAD stream under a
// cipher whose per-salt key comes from Argon2id of the pre-shared key, one request header, a
// one-byte reply, then the proxied bytes; version 3 also carries UDP datagrams in the stream.

#include <memory>
#include <span>
#include <string>

#include "common/net/forwarding_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"

namespace lunvo::transport::snell {

// The Snell cipher: ChaCha20-Poly1305 with 32-byte keys for version 1, AES-128-GCM otherwise.
shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// The client connection: before the first payload byte it reads the server's reply.
class Snell final : public common::net::ForwardingConn {
public:
  Snell(NetConnPtr&& inner);  // inner: the AEAD stream
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

private:
  bool reply_ = false;
};

// conn wrapped in the AEAD stream of the version's cipher and the reply reader; nothing sent.
std::unique_ptr<Snell> StreamConn(NetConnPtr&& conn, std::span<const uint8_t> psk, int version);
// The request header for host:port, in one write. A host over 255 bytes cannot be sent.
Task<Result<void>> WriteHeader(NetConn& conn, const std::string& host, uint16_t port, int version);
// The UDP request (version 3 and later).
Task<Result<void>> WriteUDPHeader(NetConn& conn, int version);

// Datagrams over a Snell stream whose UDP header was written. Reads and writes each serialise
// their callers.
NetPacketConnPtr NewPacketConn(NetConnPtr&& snell);

}  // namespace lunvo::transport::snell
