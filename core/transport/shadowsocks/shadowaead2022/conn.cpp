/*
 * Carries a stream whose first message in each direction is a salt and a sealed header, followed
 * by sealed length and payload chunks, for the client or the server side. Write and Read guard
 * doWrite and doRead: they keep a lasting error and repeat it from then on, since nonce counters
 * out of step with the peer cannot recover. doWrite builds the first message and leaves sending to
 * writeChunks; doRead checks the response header once on the client side, then opens chunks in
 * place in rbuf_. Each sealed piece advances its direction's nonce by one, so the order of seal
 * and open calls is the wire order.
 */
#include "transport/shadowsocks/shadowaead2022/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/crypto/blake3.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

namespace {
constexpr size_t kTag = 16;
constexpr uint8_t kClientType = 0, kServerType = 1;
constexpr size_t kChunkMax = 2 + kTag + kMaxPayload + kTag;
// Chunks sealed into one buffer go out in one write; the buffer is given back once the write
// ends, so a stream between writes holds none beyond a small one.
constexpr size_t kChunksPerWrite = 4;
// Ciphertext read ahead while the connection below keeps filling the buffer.
constexpr size_t kReadAhead = 2 * kChunkMax;

void putU16(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
// Highest byte first: i = 0 takes bits 56 to 63 and i = 7 the lowest eight.
void putU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
uint64_t getU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(p[i]);
  return v;
}
size_t getU16(const std::byte* p) { return size_t(uint8_t(p[0])) << 8 | uint8_t(p[1]); }

Error aesBlockError() { return Error::New("shadowsocks 2022: AES block cipher failed"); }
}  // namespace

// Shared with method.cpp.
Result<void> AesEcbEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
int64_t Now(const Clock& c);

// Client side. The salt's length is read through m_, as m has been moved from by then, so m_ must
// be declared before salt_. The salt is drawn here because the response must repeat it; a
// constructor cannot return the failure, so saltOk_ keeps it for the first write.
Conn::Conn(NetConnPtr&& inner, MethodPtr m, std::vector<uint8_t> destination)
    : BasicForwardingConn(std::move(inner)), m_(std::move(m)), destination_(std::move(destination)), salt_(m_->keySize_) {
  saltOk_ = RAND_bytes(salt_.data(), int(salt_.size())) == 1;
}

// Server side, taking over a request whose decrypter and nonce are handed in, so reading continues
// at the next chunk and responseRead_ skips the response header that only a client expects.
Conn::Conn(NetConnPtr&& inner, MethodPtr m, ServerState&& server)
    : BasicForwardingConn(std::move(inner)), m_(std::move(m)), salt_(m_->keySize_) {
  saltOk_ = RAND_bytes(salt_.data(), int(salt_.size())) == 1;
  server_ = true;
  userKey_ = std::move(server.userKey);
  requestSalt_ = std::move(server.requestSalt);
  dec_ = std::move(server.dec);
  rnonce_ = server.rnonce;
  responseRead_ = true;
  // Taken before the move below empties the vector.
  const size_t n = server.initialPayload.size();
  rbuf_ = std::move(server.initialPayload);
  poff_ = 0;
  plen_ = n;
  // The whole buffer is plaintext waiting to be handed out; an empty ciphertext range makes the
  // next fill read from the connection.
  rpos_ = rend_ = n;
}

// Encrypts in place: the plaintext fills p except for its last 16 bytes, which are room for the
// tag.
Result<void> Conn::seal(std::span<std::byte> p) {
  auto r = enc_->Seal(p, wnonce_, p.first(p.size() - kTag));
  shadowaead::Increment(wnonce_);
  return r;
}

// Decrypts in place, leaving the plaintext at the start of c. The nonce moves on even after a
// failure, which is harmless only because Read then keeps the error.
Result<void> Conn::open(std::span<std::byte> c) {
  auto r = dec_->Open(c.first(c.size() - kTag), rnonce_, c);
  shadowaead::Increment(rnonce_);
  return r;
}

// Sends whatever doWrite already put into wbuf_ together with the first chunks of b. The loop
// tests at its end so that a header goes out even when b is empty.
Task<Result<void>> Conn::writeChunks(std::span<const std::byte> b) {
  do {
    // Room for this round's chunks at once: growing chunk by chunk would copy what is sealed.
    const size_t chunks = std::min(kChunksPerWrite, (b.size() + kMaxPayload - 1) / kMaxPayload);
    // Each chunk adds 2 + 16 + 16 = 34 bytes to its payload.
    wbuf_.reserve(wbuf_.size() + std::min(b.size(), chunks * kMaxPayload) + chunks * (2 + 2 * kTag));
    for (size_t k = 0; k < kChunksPerWrite && !b.empty(); ++k) {
      const size_t l = std::min(kMaxPayload, b.size());
      const size_t at = wbuf_.size();
      wbuf_.resize(at + 2 + kTag + l + kTag);
      putU16(wbuf_.data() + at, l);
      if (auto r = seal(std::span(wbuf_).subspan(at, 2 + kTag)); !r) co_return r;
      std::memcpy(wbuf_.data() + at + 2 + kTag, b.data(), l);
      if (auto r = seal(std::span(wbuf_).subspan(at + 2 + kTag, l + kTag)); !r) co_return r;
      b = b.subspan(l);
    }
    if (auto w = co_await inner_->Write(wbuf_); !w) co_return Fail(w.error());
    wbuf_.clear();
  } while (!b.empty());
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (writeErr_) co_return Fail(writeErr_);
  auto r = co_await doWrite(b);
  // Kept for good: after a failed write nobody knows how much reached the peer, and trying again
  // would seal other bytes at the wrong place in the stream.
  if (!r) writeErr_ = r.error();
  // The next write may be long in coming: a large buffer goes back now.
  if (wbuf_.capacity() > kQuietBuffer) std::vector<std::byte>().swap(wbuf_);
  co_return r;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (readErr_) co_return Fail(readErr_);
  auto r = co_await doRead(b);
  // A read of the connection below that timed out or was cancelled moved no byte, and every
  // step of the reader resumes where it stopped: only the other failures leave it out of step.
  if (!r && !r.error().Is(errors::DeadlineExceeded()) && !r.error().Is(errors::Canceled())) readErr_ = r.error();
  co_return r;
}

Task<Result<size_t>> Conn::doWrite(std::span<const std::byte> b) {
  wbuf_.clear();
  if (!requestSent_ && server_) {
    if (!saltOk_) co_return Fail("shadowsocks 2022: random source failed");
    auto enc = shadowaead::NewAead(m_->construction_, SessionSubkey(userKey_, salt_));
    if (!enc) co_return Fail(enc.error());
    enc_ = std::move(*enc);
    wnonce_.fill(0);
    wbuf_.insert(wbuf_.end(), reinterpret_cast<const std::byte*>(salt_.data()),
                 reinterpret_cast<const std::byte*>(salt_.data() + salt_.size()));
    // The fixed response header carries the first chunk's length; that chunk follows at once
    // (an empty first Write sends a header announcing an empty chunk).
    const size_t first = std::min(kMaxPayload, b.size());
    const size_t ks = m_->keySize_;
    size_t at = wbuf_.size();
    wbuf_.resize(at + 1 + 8 + ks + 2 + kTag);
    wbuf_[at] = std::byte(kServerType);
    putU64(wbuf_.data() + at + 1, uint64_t(Now(m_->clock_)));
    // The client compares this copy with the salt it sent, which ties the response to its request.
    std::memcpy(wbuf_.data() + at + 9, requestSalt_.data(), ks);
    putU16(wbuf_.data() + at + 9 + ks, first);
    if (auto r = seal(std::span(wbuf_).subspan(at, 1 + 8 + ks + 2 + kTag)); !r) co_return Fail(r.error());
    at = wbuf_.size();
    wbuf_.resize(at + first + kTag);
    if (first) std::memcpy(wbuf_.data() + at, b.data(), first);
    if (auto r = seal(std::span(wbuf_).subspan(at, first + kTag)); !r) co_return Fail(r.error());
    if (auto r = co_await writeChunks(b.subspan(first)); !r) co_return Fail(r.error());
    requestSent_ = true;
    co_return b.size();
  }
  if (!requestSent_) {
    if (!saltOk_) co_return Fail("shadowsocks 2022: random source failed");
    const auto& keys = m_->keys_;
    // The last key seals the session; the keys before it serve only for the identity headers
    // below.
    auto enc = shadowaead::NewAead(m_->construction_, SessionSubkey(keys.back(), salt_));
    if (!enc) co_return Fail(enc.error());
    enc_ = std::move(*enc);
    wnonce_.fill(0);
    wbuf_.insert(wbuf_.end(), reinterpret_cast<const std::byte*>(salt_.data()),
                 reinterpret_cast<const std::byte*>(salt_.data() + salt_.size()));
    // One identity header per relay key: the next key's hash under a subkey of this key.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      const auto sub = IdentitySubkey(keys[i], salt_);
      uint8_t block[16];
      if (!AesEcbEncryptBlock(sub, m_->keyHashes_[i].data(), block)) co_return Fail(aesBlockError());
      wbuf_.insert(wbuf_.end(), reinterpret_cast<const std::byte*>(block), reinterpret_cast<const std::byte*>(block + 16));
    }
    size_t padding = 0;
    // A request that carries no payload gets 1 to kMaxPadding bytes of random padding instead; one
    // with payload gets none.
    if (b.empty()) {
      uint16_t r = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&r), 2);
      padding = 1 + r % kMaxPadding;
    }
    const size_t room = kMaxPayload - destination_.size() - 2 - padding;
    const size_t first = std::min(room, b.size());
    // The second header holds destination, padding length, padding and first payload. A 7-byte
    // destination with 100 bytes of data gives 7 + 2 + 0 + 100 = 109, which the fixed header
    // announces in its last two bytes.
    const size_t varLen = destination_.size() + 2 + padding + first;
    size_t at = wbuf_.size();
    wbuf_.resize(at + 11 + kTag);
    wbuf_[at] = std::byte(kClientType);
    putU64(wbuf_.data() + at + 1, uint64_t(Now(m_->clock_)));
    putU16(wbuf_.data() + at + 9, varLen);
    if (auto r = seal(std::span(wbuf_).subspan(at, 11 + kTag)); !r) co_return Fail(r.error());
    at = wbuf_.size();
    wbuf_.resize(at + varLen + kTag);
    std::byte* p = wbuf_.data() + at;
    std::memcpy(p, destination_.data(), destination_.size());
    p += destination_.size();
    putU16(p, padding);
    p += 2;
    if (padding) RAND_bytes(reinterpret_cast<uint8_t*>(p), int(padding));
    p += padding;
    if (first) std::memcpy(p, b.data(), first);
    if (auto r = seal(std::span(wbuf_).subspan(at, varLen + kTag)); !r) co_return Fail(r.error());
    if (auto r = co_await writeChunks(b.subspan(first)); !r) co_return Fail(r.error());
    requestSent_ = true;
    co_return b.size();
  }
  // Once the header is out, an empty write has nothing to send; only a first one reaches the wire.
  if (b.empty()) co_return 0;
  if (auto r = co_await writeChunks(b); !r) co_return Fail(r.error());
  co_return b.size();
}

// Makes at least n bytes of ciphertext available at rpos_. Bytes that came before a failure stay
// counted in rend_, so a later call resumes. It may move or replace rbuf_, so no payload may still
// be waiting there, and pointers into it are void afterwards.
Task<Result<void>> Conn::fill(size_t n, bool midChunk) {
  if (rend_ - rpos_ >= n) co_return Result<void>{};
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    // Nothing is waiting and the last read did not fill the buffer: the stream has turned quiet,
    // and a quiet stream waits with a small buffer.
    if (!lastReadFull_ && rbuf_.capacity() > kQuietBuffer) std::vector<std::byte>(kQuietBuffer).swap(rbuf_);
  }
  const size_t want = std::max(n, lastReadFull_ ? kReadAhead : kQuietBuffer);
  if (rbuf_.size() < want) rbuf_.resize(want);
  // With 100 bytes of buffer, rpos_ 90, rend_ 95 and n 20, the end would be 110, so the 5 waiting
  // bytes move to the front.
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    // Never zero here, since n bytes fit behind rpos_ and fewer are present; a read of zero bytes
    // therefore means the end.
    const size_t room = rbuf_.size() - rend_;
    auto r = co_await inner_->Read(std::span(rbuf_).subspan(rend_));
    if (!r || *r == 0) {
      const bool eof = !r ? r.error().Is(errors::EOF_()) : true;
      if (!eof) co_return Fail(r.error());
      // A stream may end cleanly only between chunks.
      co_return Fail(rend_ == rpos_ && !midChunk ? errors::EOF_() : errors::UnexpectedEOF());
    }
    lastReadFull_ = *r == room;
    rend_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> Conn::readResponseHeader() {
  const size_t ks = m_->keySize_;
  // If the header read below times out, the next call finds dec_ set and does not take a second
  // salt from the stream.
  if (!dec_) {
    if (auto r = co_await fill(ks, false); !r) co_return Fail(r.error());
    const auto* salt = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_);
    auto dec = shadowaead::NewAead(m_->construction_, SessionSubkey(m_->keys_.back(), {salt, ks}));
    if (!dec) co_return Fail(dec.error());
    dec_ = std::move(*dec);
    rnonce_.fill(0);
    rpos_ += ks;
  }
  // With 16-byte keys this is 27 bytes, 43 with the tag.
  const size_t hl = 1 + 8 + ks + 2;
  if (auto r = co_await fill(hl + kTag, true); !r) co_return Fail(r.error());
  std::byte* h = rbuf_.data() + rpos_;
  if (auto r = open({h, hl + kTag}); !r) co_return Fail(r.error());
  rpos_ += hl + kTag;
  if (uint8_t(h[0]) != kServerType) co_return Fail("shadowsocks 2022: bad header type");
  if (!TimestampFresh(Now(m_->clock_), getU64(h + 1))) co_return Fail("shadowsocks 2022: bad timestamp");
  if (std::memcmp(h + 9, salt_.data(), ks) != 0) co_return Fail("shadowsocks 2022: bad request salt in response");
  // This header stands in for the first length chunk, so doRead goes straight to the payload.
  pendingLen_ = getU16(h + 9 + ks);
  havePending_ = true;
  responseRead_ = true;
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::doRead(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (!responseRead_) {
    if (auto r = co_await readResponseHeader(); !r) co_return Fail(r.error());
  }
  // Loops past empty chunks, such as the one after an empty first response, because returning 0
  // would look like the end of the stream.
  while (plen_ == 0) {
    if (!havePending_) {
      if (auto r = co_await fill(2 + kTag, false); !r) co_return Fail(r.error());
      std::byte* h = rbuf_.data() + rpos_;
      if (auto r = open({h, 2 + kTag}); !r) co_return Fail(r.error());
      pendingLen_ = getU16(h);
      rpos_ += 2 + kTag;
      // Remembers the opened length, so a read that is cancelled while waiting for the payload
      // does not open it twice.
      havePending_ = true;
    }
    if (auto r = co_await fill(pendingLen_ + kTag, true); !r) co_return Fail(r.error());
    if (auto r = open(std::span(rbuf_).subspan(rpos_, pendingLen_ + kTag)); !r) co_return Fail(r.error());
    poff_ = rpos_;
    plen_ = pendingLen_;
    rpos_ += pendingLen_ + kTag;
    havePending_ = false;
  }
  // What does not fit into b stays in rbuf_ for later reads, and no further chunk is opened until
  // it is used up.
  const size_t n = std::min(b.size(), plen_);
  std::memcpy(b.data(), rbuf_.data() + poff_, n);
  poff_ += n;
  plen_ -= n;
  co_return n;
}

}  // namespace lunvo::transport::shadowsocks::shadowaead2022
