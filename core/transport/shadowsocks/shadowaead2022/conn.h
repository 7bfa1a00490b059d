#pragma once
// The client stream of the 2022 methods.

#include <array>
#include <vector>

#include "common/net/forwarding_conn.h"
#include "common/net/read_ahead.h"
#include "transport/shadowsocks/shadowaead2022/method.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

// What a quiet stream keeps for each direction: enough for a short message at once.
inline constexpr size_t kQuietBuffer = 2048;

class Conn final : public common::net::ForwardingConn, public ReadAheadAware {
public:
  bool ReadAheadEmpty() const override { return rpos_ == rend_ && plen_ == 0 && !readErr_ && responseRead_; }
  // The request salt is drawn here, so a reply can be matched even when it is read before the
  // request has gone out.
  Conn(NetConnPtr&& inner, MethodPtr m, std::vector<uint8_t> destination);

  // The server half, once the request has been read and checked: reads go on with the
  // request's decrypter (its nonce past the two request headers) and first hand out the
  // request's initial payload; the first Write sends the response header, which names the
  // request's salt, sealed under the user's key.
  struct ServerState {
    std::vector<uint8_t> userKey;
    std::vector<uint8_t> requestSalt;
    shadowaead::AeadPtr dec;
    std::array<uint8_t, 12> rnonce{};
    std::vector<std::byte> initialPayload;
  };
  Conn(NetConnPtr&& inner, MethodPtr m, ServerState&& server);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // The first Write sends the request header with as much of b as fits in it (an empty first
  // Write sends the header with random padding); the rest goes in chunks, a few chunks to each
  // write below.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // The bytes the read and write buffers hold: a stream that has turned quiet keeps only small
  // ones (kQuietBuffer each), whatever it carried before.
  size_t BufferCapacity() const { return rbuf_.capacity() + wbuf_.capacity(); }

private:
  // Seals b in chunks after what wbuf_ holds and writes them, at most kChunksPerWrite chunks
  // at a time.
  Task<Result<void>> writeChunks(std::span<const std::byte> b);
  Result<void> seal(std::span<std::byte> plainThenTag);
  Result<void> open(std::span<std::byte> cipherWithTag);
  Task<Result<void>> fill(size_t n, bool midChunk);
  Task<Result<void>> readResponseHeader();
  Task<Result<size_t>> doRead(std::span<std::byte> b);
  Task<Result<size_t>> doWrite(std::span<const std::byte> b);

  MethodPtr m_;
  std::vector<uint8_t> destination_;
  std::vector<uint8_t> salt_;
  bool saltOk_ = false;
  // Once a write fails the stream cannot go on (part of a sealed chunk may have left, and the
  // request's salt must never be used twice); once a read fails the reader is out of step,
  // unless only the read below timed out or was cancelled, which moves no byte.
  Error writeErr_, readErr_;
  bool requestSent_ = false;
  shadowaead::AeadPtr enc_;
  std::array<uint8_t, 12> wnonce_{};
  std::vector<std::byte> wbuf_;

  shadowaead::AeadPtr dec_;
  std::array<uint8_t, 12> rnonce_{};
  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0, poff_ = 0, plen_ = 0;
  size_t pendingLen_ = 0;
  bool havePending_ = false;
  bool lastReadFull_ = false;  // the last read of the connection below filled the buffer
  bool responseRead_ = false;  // the response's salt and fixed header are read and checked
  // Server half: the user's key and the request's salt; empty on the client.
  bool server_ = false;
  std::vector<uint8_t> userKey_;
  std::vector<uint8_t> requestSalt_;
};

}  // namespace lunvo::transport::shadowsocks::shadowaead2022
