/*
 * Carries a byte stream as sealed records, each a short header in the style of TLS application
 * data followed by an AEAD body. CommonConn::Write cuts and seals the data, and Read first clears
 * what is left of the handshake, then opens one record at a time and holds back what the caller's
 * buffer cannot take. XorConn can be slipped in below to mask the record headers only, following
 * record lengths to find them. Both ends must handle the same bytes in the same order, because
 * nonces, keystreams and key changes all advance with the stream.
 */
#include "transport/vless/encryption/conn.h"

#include <algorithm>
#include <cstring>

#include "common/net/read_full.h"
#include "transport/vless/encryption/instance.h"

namespace lunvo::transport::vless::encryption {
namespace {

std::span<uint8_t> u8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }
std::span<std::byte> bytes(std::span<uint8_t> b) { return std::as_writable_bytes(b); }

}  // namespace

XorConn::XorConn(NetConnPtr&& inner, CtrPtr ctr, CtrPtr peerCtr, size_t outSkip, size_t inSkip)
    : BasicForwardingConn(std::move(inner)) {
  out_.ctr = std::move(ctr);
  out_.skip = outSkip;
  in_.ctr = std::move(peerCtr);
  in_.skip = inSkip;
}

// Alternates between skipping a body and masking a header. Calls may cut the stream anywhere, so
// skip and got live in the Side: if 3 header bytes end one call, the next continues with the
// fourth, and the length is decoded only once the header is whole.
void XorConn::walk(Side& s, std::span<uint8_t> b, bool outgoing) {
  while (!b.empty()) {
    if (s.skip > 0) {
      const size_t n = std::min(s.skip, b.size());
      s.skip -= n;
      b = b.subspan(n);
      continue;
    }
    const size_t n = std::min(kHeaderSize - s.got, b.size());
    auto piece = b.first(n);
    // The header is decoded in the clear: before masking on the way out, after it on the way in.
    if (outgoing) std::memcpy(s.header.data() + s.got, piece.data(), n);
    if (s.ctr) s.ctr->Xor(piece);
    if (!outgoing) std::memcpy(s.header.data() + s.got, piece.data(), n);
    s.got += n;
    b = b.subspan(n);
    if (s.got == kHeaderSize) {
      s.skip = HeaderLength(s.header);
      s.got = 0;
    }
  }
}

Task<Result<size_t>> XorConn::Write(std::span<const std::byte> b) {
  // The caller's bytes are const, so masking works on a copy. The walk state advances before the
  // write below, so the same bytes must not be written again after a failure.
  buf_.assign(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
  walk(out_, buf_, true);
  auto w = co_await inner_->Write(std::as_bytes(std::span(buf_)));
  if (!w) co_return std::unexpected(w.error());
  co_return b.size();
}

Task<Result<size_t>> XorConn::Read(std::span<std::byte> b) {
  auto r = co_await inner_->Read(b);
  // Only bytes that really arrived are unmasked, which keeps the keystream in step after short
  // reads.
  if (r) walk(in_, u8(b.first(*r)), false);
  co_return r;
}

void CommonConn::PutXorBelow(CtrPtr ctr, CtrPtr peerCtr, size_t outSkip, size_t inSkip) {
  auto x = std::make_unique<XorConn>(std::move(inner_), std::move(ctr), std::move(peerCtr), outSkip, inSkip);
  // inner_ owns the XorConn; xor_ is a plain pointer kept so readPreamble can hand over the
  // incoming keystream later. The skips count from this moment, not from the start of the stream.
  xor_ = x.get();
  inner_ = std::move(x);
}

size_t CommonConn::TakeDecrypted(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), held_.size() - heldOff_);
  std::memcpy(out.data(), held_.data() + heldOff_, n);
  heldOff_ += n;
  if (heldOff_ == held_.size()) {
    held_.clear();
    heldOff_ = 0;
  }
  return n;
}

// Finishes the server's side of the handshake before the first record. got_ is cleared only when a
// piece is complete, so a read that fails midway can be taken up by the next call.
Task<Result<void>> CommonConn::readPreamble() {
  if (!PeerAEAD) {
    // A 0-RTT client: the server's 16 random bytes come first, and key its direction.
    auto r = co_await common::net::ReadFullFrom(*inner_, bytes(peerRandom_), got_);
    if (!r) co_return std::unexpected(r.error());
    got_ = 0;
    PeerAEAD = NewAEAD(peerRandom_, UnitedKey, UseAES);
    // Must be in place before any record header is read; until then XorConn has only passed the 16
    // skipped bytes.
    if (xor_) xor_->SetPeerCTR(NewCTR(UnitedKey, peerRandom_));
  }
  if (PeerPadding) {
    rawInput_.resize(*PeerPadding);
    auto r = co_await common::net::ReadFullFrom(*inner_, bytes(std::span(rawInput_)), got_);
    if (!r) co_return std::unexpected(r.error());
    got_ = 0;
    PeerPadding.reset();
    if (rawInput_.size() < kOverhead) co_return Fail(ErrOpen());
    auto plain = std::span(rawInput_).first(rawInput_.size() - kOverhead);
    // The plaintext is thrown away; opening it verifies the tag and uses up the nonce the server
    // spent on it.
    auto o = PeerAEAD->Open(plain, rawInput_);
    if (!o) co_return std::unexpected(o.error());
  }
  co_return Result<void>{};
}

Task<Result<size_t>> CommonConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (!PeerAEAD || PeerPadding) {
    auto p = co_await readPreamble();
    if (!p) co_return std::unexpected(p.error());
  }
  if (heldOff_ < held_.size()) co_return TakeDecrypted(b);
  if (!haveHeader_) {
    auto r = co_await common::net::ReadFullFrom(*inner_, bytes(header_), got_);
    if (!r) co_return std::unexpected(r.error());
    got_ = 0;
    auto l = DecodeHeader(header_);
    if (!l) {
      // Client is set only on a resumed connection, and only until its first valid header. A bad
      // header there is taken as the ticket being refused: the ticket is dropped and the caller is
      // told to start a new handshake.
      if (Client && l.error().Is(ErrInvalidHeader())) {
        auto client = std::move(Client);
        client->DropTicketIfFrom(UnitedKey);
        co_return Fail(ErrNewHandshakeNeeded());
      }
      co_return std::unexpected(l.error());
    }
    Client.reset();
    // Remembered across calls, so a body read that fails partway resumes with the body and does
    // not take body bytes for a header.
    haveHeader_ = true;
    bodyLen_ = *l;
    rawInput_.resize(bodyLen_);
  }
  auto r = co_await common::net::ReadFullFrom(*inner_, bytes(std::span(rawInput_)), got_);
  if (!r) co_return std::unexpected(r.error());
  got_ = 0;
  haveHeader_ = false;
  const size_t plainLen = bodyLen_ - kOverhead;
  const bool fits = b.size() >= plainLen;
  // A large enough buffer receives the plaintext directly. Otherwise it is opened in place and
  // split: 1500 bytes into a buffer of 1000 return 1000 and leave 500 in held_ for the next Read.
  auto into = fits ? u8(b.first(plainLen)) : std::span(rawInput_).first(plainLen);
  AeadPtr next;
  if (PeerAEAD->nonce == kMaxNonce) {
    // The last record under this key: the whole record keys the next ones.
    std::vector<uint8_t> ctx(header_.begin(), header_.end());
    ctx.insert(ctx.end(), rawInput_.begin(), rawInput_.end());
    // Built before Open, which may overwrite the ciphertext in rawInput_ that both ends use as
    // context.
    next = NewAEAD(ctx, UnitedKey, UseAES);
  }
  auto o = PeerAEAD->Open(into, rawInput_, header_);
  if (next) PeerAEAD = std::move(next);
  if (!o) co_return std::unexpected(o.error());
  if (fits) co_return plainLen;
  std::memcpy(b.data(), into.data(), b.size());
  held_.assign(into.begin() + std::ptrdiff_t(b.size()), into.end());
  heldOff_ = 0;
  co_return b.size();
}

Task<Result<size_t>> CommonConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  const auto* src = reinterpret_cast<const uint8_t*>(b.data());
  for (size_t at = 0; at < b.size();) {
    const size_t n = std::min(kMaxPlain, b.size() - at);
    const size_t body = n + kOverhead;
    out_[0] = 23;
    out_[1] = 3;
    out_[2] = 3;
    // The length covers the tag too: 1000 bytes of data give a body of 1016, written as 3 and 248.
    out_[3] = uint8_t(body >> 8);
    out_[4] = uint8_t(body);
    // Tested before Seal, which moves the nonce on. The new key is made from the finished record,
    // the same header and ciphertext the reader uses.
    const bool last = AEAD->nonce == kMaxNonce;
    auto header = std::span<const uint8_t>(out_).first(kHeaderSize);
    auto s = AEAD->Seal(std::span(out_).subspan(kHeaderSize, body), std::span(src + at, n), header);
    if (!s) co_return std::unexpected(s.error());
    auto record = std::span<const uint8_t>(out_).first(kHeaderSize + body);
    if (last) AEAD = NewAEAD(record, UnitedKey, UseAES);
    Result<size_t> w;
    if (!PreWrite.empty()) {
      PreWrite.insert(PreWrite.end(), record.begin(), record.end());
      // The held hello and the first record leave in a single write. PreWrite is emptied
      // beforehand, so the hello goes out at most once.
      std::vector<uint8_t> first = std::move(PreWrite);
      PreWrite.clear();
      w = co_await inner_->Write(std::as_bytes(std::span(first)));
    } else {
      w = co_await inner_->Write(std::as_bytes(record));
    }
    if (!w) co_return std::unexpected(w.error());
    at += n;
  }
  co_return b.size();
}

}  // namespace lunvo::transport::vless::encryption
