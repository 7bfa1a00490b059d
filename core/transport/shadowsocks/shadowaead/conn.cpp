/*
 * Carries a byte stream as sealed chunks over another connection: a sealed two-byte length, then a
 * sealed payload. Each direction begins with a salt on first use and then steps its own nonce once
 * per sealed part, so both ends must go through the parts in the same order. Reading gathers bytes
 * in rbuf_, where rpos_ to rend_ is unread, opens a header into pendingLen_ and then the payload,
 * either into the caller's buffer or in place, to be handed out through poff_ and plen_. An error
 * met behind delivered bytes waits in readErr_ for the next Read.
 */
#include "transport/shadowsocks/shadowaead/conn.h"

#include <openssl/rand.h>

#include <cstring>
#include <utility>

namespace lunvo::transport::shadowsocks::shadowaead {

namespace {
constexpr size_t kTag = 16;
// The largest chunk on the wire: the length with its tag, then a full payload with its tag.
constexpr size_t kChunkMax = 2 + kTag + kMaxPayload + kTag;
// Chunks sealed into one buffer go out in one write.
constexpr size_t kChunksPerWrite = 4;
constexpr size_t kReadAhead = 4 * kChunkMax;
// What an idle stream keeps for each direction: enough for a short message at once.
constexpr size_t kQuietRead = 2048;
}  // namespace

const Error& ErrZeroChunk() {
  static const Error& e = *new Error(Error::New("zero chunk"));
  return e;
}

Conn::Conn(NetConnPtr&& inner, CipherPtr cipher) : BasicForwardingConn(std::move(inner)), cipher_(std::move(cipher)) {}

Task<Result<void>> Conn::initWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) co_return Fail("shadowsocks: random source failed");
  auto enc = cipher_->Encrypter(salt);
  if (!enc) co_return Fail(enc.error());
  // The salt must go out before any chunk, as the peer derives its key from it. enc_ is set only
  // afterwards, so when this write fails the next Write begins again with a new salt.
  if (auto w = co_await inner_->Write(std::as_bytes(std::span(salt))); !w) co_return Fail(w.error());
  enc_ = std::move(*enc);
  wnonce_.fill(0);
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  // Sends nothing, not even the salt: sealed, it would be a zero-length chunk, which the reader
  // reports as ErrZeroChunk.
  if (b.empty()) co_return 0;
  if (!enc_) {
    if (auto r = co_await initWriter(); !r) co_return Fail(r.error());
  }
  const size_t ns = enc_->NonceSize();
  // A view of wnonce_, so each Increment below changes what the next Seal uses.
  std::span<const uint8_t> nonce(wnonce_.data(), ns);
  // Room for this write's chunks (at most kChunksPerWrite at a time); a small write after large
  // ones gives the large buffer back, so a stream that turns quiet does not keep it.
  const size_t chunks = std::min(kChunksPerWrite, (b.size() + kMaxPayload - 1) / kMaxPayload);
  // Each chunk adds 34 bytes, two for the length and 16 for each of the two tags: a 10-byte write
  // needs 44.
  const size_t need = std::min(b.size(), chunks * kMaxPayload) + chunks * (2 + 2 * kTag);
  if (wbuf_.size() < need) {
    wbuf_.resize(need);
  } else if (wbuf_.size() > kChunkMax && need <= kQuietRead) {
    // Swapping in a new vector frees the memory; shrinking with resize would keep the capacity.
    std::vector<std::byte>(need).swap(wbuf_);
  }
  size_t done = 0;
  while (done < b.size()) {
    size_t used = 0;
    for (size_t k = 0; k < kChunksPerWrite && done < b.size(); ++k) {
      const size_t l = std::min(kMaxPayload, b.size() - done);
      std::byte* at = wbuf_.data() + used;
      // High byte first: 300 is sent as 0x01 0x2C.
      const std::byte len[2] = {std::byte(l >> 8), std::byte(l & 0xff)};
      if (auto r = enc_->Seal({at, 2 + kTag}, nonce, len); !r) co_return Fail(r.error());
      Increment(std::span(wnonce_.data(), ns));
      if (auto r = enc_->Seal({at + 2 + kTag, l + kTag}, nonce, b.subspan(done, l)); !r) co_return Fail(r.error());
      Increment(std::span(wnonce_.data(), ns));
      used += 2 + kTag + l + kTag;
      done += l;
    }
    if (auto w = co_await inner_->Write(std::span(wbuf_).first(used)); !w) co_return Fail(w.error());
  }
  // Counts the caller's bytes, without the salt, lengths and tags.
  co_return b.size();
}

// Seals a length of 0 with no payload part behind it, so the nonce moves by one step and not two,
// just as openHeader counts it.
Task<Result<void>> Conn::WriteZeroChunk() {
  if (!enc_) {
    if (auto r = co_await initWriter(); !r) co_return Fail(r.error());
  }
  const size_t ns = enc_->NonceSize();
  std::array<std::byte, 2 + kTag> chunk{};
  if (auto r = enc_->Seal(chunk, std::span(wnonce_.data(), ns), std::span(chunk).first(2)); !r) co_return Fail(r.error());
  Increment(std::span(wnonce_.data(), ns));
  if (auto w = co_await inner_->Write(chunk); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Makes at least n unread bytes available at rpos_. It may move or reallocate the buffer, so it
// must not run while plen_ is above 0, and offsets taken earlier no longer hold.
Task<Result<void>> Conn::fill(size_t n) {
  if (rend_ - rpos_ >= n) co_return Result<void>{};
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    // Nothing is waiting and the last read did not fill the buffer: the stream has turned quiet,
    // and an idle stream holds only a small buffer while it waits.
    if (!lastReadFull_ && rbuf_.size() > kQuietRead) std::vector<std::byte>(kQuietRead).swap(rbuf_);
  }
  const size_t want = std::max(n, lastReadFull_ ? kReadAhead : kQuietRead);
  if (rbuf_.size() < want) rbuf_.resize(want);
  // Too little space behind rpos_: the unread bytes move to the front, where n fits because the
  // buffer holds at least n. The loop below therefore always has room to read into.
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    const size_t room = rbuf_.size() - rend_;
    auto r = co_await inner_->Read(std::span(rbuf_).subspan(rend_));
    if (!r || *r == 0) {
      const bool eof = !r ? r.error().Is(errors::EOF_()) : true;
      if (!eof) co_return Fail(r.error());
      // The end is clean only if none of the wanted bytes came: after 5 of 18 it is UnexpectedEOF.
      co_return Fail(rend_ == rpos_ ? errors::EOF_() : errors::UnexpectedEOF());
    }
    // A read that filled all the room suggests that more is waiting, so the next fill asks for the
    // large buffer.
    lastReadFull_ = *r == room;
    rend_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> Conn::initReader() {
  const size_t ss = cipher_->SaltSize();
  if (auto r = co_await fill(ss); !r) co_return Fail(r.error());
  auto dec = cipher_->Decrypter(std::span(reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_), ss));
  if (!dec) co_return Fail(dec.error());
  // Copied out because later fills overwrite this part of the buffer.
  rsalt_.assign(reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_), reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_ + ss));
  rpos_ += ss;
  dec_ = std::move(*dec);
  rnonce_.fill(0);
  co_return Result<void>{};
}

// Needs 2 + kTag unread bytes in the buffer. Returns false for a zero length; otherwise
// pendingLen_ stays set until the payload is opened, so a later call goes on there and does not
// take payload for a header.
Result<bool> Conn::openHeader() {
  const size_t ns = dec_->NonceSize();
  std::byte* h = rbuf_.data() + rpos_;
  auto opened = dec_->Open({h, 2}, std::span(rnonce_.data(), ns), {h, 2 + kTag});
  Increment(std::span(rnonce_.data(), ns));
  if (!opened) return Fail(opened.error());
  // 0x01 0x2C gives 300; bits outside kMaxPayload are dropped.
  const size_t l = (size_t(uint8_t(h[0])) << 8 | size_t(uint8_t(h[1]))) & kMaxPayload;
  rpos_ += 2 + kTag;
  if (l == 0) return false;
  pendingLen_ = l;
  return true;
}

Result<void> Conn::openPayload(std::span<std::byte> out) {
  const size_t ns = dec_->NonceSize();
  const size_t l = pendingLen_;
  auto opened = dec_->Open(out.first(l), std::span(rnonce_.data(), ns), {rbuf_.data() + rpos_, l + kTag});
  Increment(std::span(rnonce_.data(), ns));
  if (!opened) return Fail(opened.error());
  rpos_ += l + kTag;
  pendingLen_ = 0;
  return {};
}

// Returns the payload's length if it went straight into direct. A 0 does not mean the end: the
// payload did not fit and waits in rbuf_, with plen_ set.
Task<Result<size_t>> Conn::readChunk(std::span<std::byte> direct) {
  if (pendingLen_ == 0) {
    if (auto r = co_await fill(2 + kTag); !r) co_return Fail(r.error());
    auto h = openHeader();
    if (!h) co_return Fail(h.error());
    if (!*h) co_return Fail(ErrZeroChunk());
  }
  if (auto r = co_await fill(pendingLen_ + kTag); !r) {
    // A header promised a payload: its absence is never a clean end.
    co_return Fail(r.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.error());
  }
  // Taken after fill, which may move the data, and before openPayload, which advances rpos_ and
  // clears pendingLen_.
  const size_t at = rpos_, l = pendingLen_;
  if (direct.size() >= l) {
    if (auto r = openPayload(direct.first(l)); !r) co_return Fail(r.error());
    co_return l;
  }
  if (auto r = openPayload({rbuf_.data() + at, l}); !r) co_return Fail(r.error());
  poff_ = at;
  plen_ = l;
  co_return size_t(0);
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // Handed out once and cleared, after the bytes that came before it.
  if (plen_ == 0 && readErr_) co_return Fail(std::exchange(readErr_, Error{}));
  size_t n = 0;
  if (plen_ == 0) {
    if (!dec_) {
      if (auto r = co_await initReader(); !r) co_return Fail(r.error());
    }
    auto r = co_await readChunk(b);
    if (!r) co_return Fail(r.error());
    n = *r;
  }
  if (plen_ > 0) {
    // A 1000-byte payload read through a 400-byte buffer comes out as 400, 400 and 200.
    n = std::min(b.size(), plen_);
    std::memcpy(b.data(), rbuf_.data() + poff_, n);
    poff_ += n;
    plen_ -= n;
  }
  // Whole chunks already read ahead go straight into the caller's room, with no further read
  // of the connection; a chunk only partly here waits for the next call.
  while (!oneChunk_ && plen_ == 0 && n < b.size()) {
    if (pendingLen_ == 0) {
      if (rend_ - rpos_ < 2 + kTag) break;
      auto h = openHeader();
      if (!h) {
        readErr_ = h.error();  // reported by the next call; these bytes are delivered first
        break;
      }
      if (!*h) {
        readErr_ = ErrZeroChunk();
        break;
      }
    }
    // Stops if the payload is not all here or does not fit whole; pendingLen_ keeps the opened
    // header for the next call.
    if (rend_ - rpos_ < pendingLen_ + kTag || b.size() - n < pendingLen_) break;
    const size_t l = pendingLen_;
    if (auto r = openPayload(b.subspan(n, l)); !r) {
      readErr_ = r.error();
      break;
    }
    n += l;
  }
  // At least 1 here, since the steps above either delivered payload bytes or returned an error.
  co_return n;
}

}  // namespace lunvo::transport::shadowsocks::shadowaead
