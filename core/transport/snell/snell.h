#pragma once
// The client side of the Snell protocol (versions 1 to 3): the Shadowsocks AEAD stream under a
// cipher whose per-salt key comes from Argon2id of the pre-shared key, one request header, a
// one-byte reply, then the proxied bytes; version 3 also carries UDP datagrams in the stream.

#include <functional>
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
  bool Replied() const { return reply_; }
  // Whether the reader met the server's end of this request's response.
  bool ResponseEnded() const { return ended_; }
  void ResetReply() {
    reply_ = false;
    ended_ = false;
  }
  shadowsocks::shadowaead::Conn& Stream() { return static_cast<shadowsocks::shadowaead::Conn&>(*inner_); }

private:
  Task<Result<size_t>> readPayload(std::span<std::byte> b);
  bool reply_ = false;
  bool ended_ = false;
};

// The end of a request on a reused connection (version 2): the zero-length chunk; the next
// read expects a new reply byte.
Task<Result<void>> HalfClose(Snell& s);

// Version 2 reuses connections: at most 10 idle ones, each for at most 15 s after its return.
class Pool : public std::enable_shared_from_this<Pool> {
public:
  using Factory = std::function<Task<Result<std::unique_ptr<Snell>>>(const Context&)>;
  static std::shared_ptr<Pool> New(Factory factory);
  ~Pool();
  // A pooled connection (its Close gives it back) or a new one.
  Task<Result<NetConnPtr>> GetContext(const Context& ctx);
  // Half-closes s and keeps it, or closes it when that fails or the pool is full.
  void Put(std::unique_ptr<Snell> s);
  // Keeps an already half-closed connection.
  void Keep(std::shared_ptr<Snell> s);

  struct Impl;

private:
  Pool() = default;
  std::unique_ptr<Impl> impl_;
};

// conn wrapped in the AEAD stream of the version's cipher and the reply reader; nothing sent.
std::unique_ptr<Snell> StreamConn(NetConnPtr&& conn, std::span<const uint8_t> psk, int version);
// The request header for host:port, in one write. A host over 255 bytes cannot be sent.
Task<Result<void>> WriteHeader(NetConn& conn, const std::string& host, uint16_t port, int version);
// The UDP request (version 3 and later).
Task<Result<void>> WriteUDPHeader(NetConn& conn, int version);

// Datagrams over a Snell stream whose UDP header was written. Reads and writes each serialise
// their callers. Each datagram is one chunk of the stream, so the stream is set to give one
// chunk per read.
NetPacketConnPtr NewPacketConn(std::unique_ptr<Snell>&& snell);

}  // namespace lunvo::transport::snell
