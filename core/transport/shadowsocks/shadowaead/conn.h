#pragma once
// A stream in Shadowsocks AEAD framing: each direction starts with a salt, then sealed chunks
// of a sealed two-byte length (at most 16383) and a sealed payload. Everything read is outside
// input: a chunk that fails authentication ends the stream with ErrOpen(), and a stream that
// ends after a chunk's length and before its payload is an unexpected end, never a clean one.
// Our writer never sends a zero-length chunk (an empty write sends nothing).

#include <array>
#include <vector>

#include "common/net/forwarding_conn.h"
#include "common/net/read_ahead.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace lunvo::transport::shadowsocks::shadowaead {

inline constexpr size_t kMaxPayload = 0x3FFF;

// "zero chunk": a peer sent a zero-length chunk; the reader stays in step with it.
const Error& ErrZeroChunk();

class Conn final : public common::net::ForwardingConn, public ReadAheadAware {
public:
  Conn(NetConnPtr&& inner, CipherPtr cipher);
  bool ReadAheadEmpty() const override { return rpos_ == rend_ && plen_ == 0 && !readErr_; }

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends the zero-length chunk, which protocols built on this framing use as an end marker.
  // Write never sends one on its own.
  Task<Result<void>> WriteZeroChunk();
  // From now on each Read gives at most one chunk's payload (the rest of the current one, or
  // the next), never whole chunks read ahead after it: for framings that put one message in
  // each chunk and take one read for one message.
  void SetOneChunkPerRead() { oneChunk_ = true; }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // The bytes below are not the bytes above: a copy loop may not bypass this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // The salt the peer's direction started with; empty until it was read.
  std::span<const uint8_t> PeerSalt() const { return rsalt_; }

private:
  Task<Result<void>> initWriter();
  Task<Result<void>> initReader();
  // Makes at least n bytes of ciphertext available at rbuf_[rpos_].
  Task<Result<void>> fill(size_t n);
  // Reads the next whole chunk and opens it: straight into `direct` when it fits there (gives
  // its length), else in place, to be handed out from rbuf_ (gives 0).
  Task<Result<size_t>> readChunk(std::span<std::byte> direct);
  // Opens the chunk header at rpos_: false for a zero-length chunk, else pendingLen_ is set.
  Result<bool> openHeader();
  // Opens the pending payload at rpos_ into out (which may be that very memory).
  Result<void> openPayload(std::span<std::byte> out);

  CipherPtr cipher_;
  // Writing half.
  AeadPtr enc_;
  std::array<uint8_t, 32> wnonce_{};
  std::vector<std::byte> wbuf_;
  // Reading half: ciphertext read ahead in rbuf_[rpos_, rend_); a decrypted payload waiting to
  // be handed out at rbuf_[poff_, poff_ + plen_).
  AeadPtr dec_;
  std::vector<uint8_t> rsalt_;
  std::array<uint8_t, 32> rnonce_{};
  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0, poff_ = 0, plen_ = 0;
  size_t pendingLen_ = 0;  // a header was opened and its payload is still to come
  Error readErr_;          // met while reading ahead; the next Read reports it
  bool oneChunk_ = false;
  bool lastReadFull_ = false;  // the last read of the connection below filled the buffer
};

}  // namespace lunvo::transport::shadowsocks::shadowaead
