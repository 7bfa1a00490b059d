/*
 * Turns written bytes into sealed records and received records back into a byte stream. Write and
 * Read get their cipher from aeadFor, which caches one RecordAead per direction and derives a new
 * one when the epoch changes. Read keeps a half-received record and leftover plaintext in members,
 * so a later call can resume, and it moves the receive position only after a record has
 * authenticated. NewRecordConn sets keys and counters through Rekey before it hands the connection
 * out.
 */
#include "transport/sudoku/record_conn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/net/read_full.h"
#include "transport/sudoku/constants.h"

namespace lunvo::transport::sudoku {

namespace {

constexpr size_t kTagSize = 16;
constexpr std::string_view kAes = "aes-128-gcm";
constexpr std::string_view kChacha = "chacha20-poly1305";
constexpr std::string_view kNone = "none";

Result<void> checkKey(std::span<const uint8_t> k, const char* which) {
  if (k.size() >= kMinBaseKeySize) return {};
  return Fail(Errorf("invalid {} base key: %w", Error::New(fmt::format("need at least 32 bytes, got {}", k.size())), which));
}

// Draws again on zero and on all ones, so with 4 bytes the result lies in 1 to 4294967294. Eight
// bytes are a separate case because shifting a 64-bit value by 64 is undefined.
Result<uint64_t> randomNonZero(size_t bytes) {
  for (;;) {
    uint8_t b[8] = {};
    if (RAND_bytes(b, static_cast<int>(bytes)) != 1) return Fail("secure random source failed");
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | b[i];
    const uint64_t all = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    if (v != 0 && v != all) return v;
  }
}

// Big-endian: the lowest byte is stored last, so 0x01020304 becomes 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

}  // namespace

// Holds one key and a cipher context that is created on first use and set up again for each
// record. The 12 header bytes passed as hdr serve as the nonce, so a header must not repeat under
// the same key.
class RecordAead {
public:
  RecordAead(const EVP_CIPHER* c, std::span<const uint8_t> key) : cipher_(c), key_(key.begin(), key.end()) {}
  ~RecordAead() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(ctx_);
  }
  // out gets plaintext.size() + 16 bytes.
  bool Seal(const uint8_t* hdr, std::span<const uint8_t> pt, uint8_t* out) {
    int n = 0;
    if (!init(hdr, true)) return false;
    // A null output pointer marks the header as associated data: it is authenticated but not
    // encrypted.
    if (EVP_EncryptUpdate(ctx_, nullptr, &n, hdr, kRecordHeaderSize) != 1) return false;
    if (!pt.empty() && EVP_EncryptUpdate(ctx_, out, &n, pt.data(), static_cast<int>(pt.size())) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out + pt.size(), &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + pt.size()) == 1;
  }
  // ct is ciphertext followed by the tag, and out needs room for ct.size() - 16 bytes. Plaintext
  // is written to out before the tag is checked, so the caller must discard it when this returns
  // false.
  bool Open(const uint8_t* hdr, std::span<uint8_t> ct, uint8_t* out) {
    if (ct.size() < kTagSize) return false;
    const size_t n = ct.size() - kTagSize;
    int l = 0;
    if (!init(hdr, false)) return false;
    if (EVP_DecryptUpdate(ctx_, nullptr, &l, hdr, kRecordHeaderSize) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(ctx_, out, &l, ct.data(), static_cast<int>(n)) != 1) return false;
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, ct.data() + n) != 1) return false;
    return EVP_DecryptFinal_ex(ctx_, out + n, &l) == 1;
  }

private:
  bool init(const uint8_t* nonce, bool enc) {
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return false;
    // The cipher is chosen first because the nonce length can only be set on a chosen cipher; key
    // and nonce follow once that length is known.
    if (EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, enc ? 1 : 0) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kRecordHeaderSize, nullptr) != 1) return false;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce, enc ? 1 : 0) == 1;
  }
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

RecordConn::RecordConn(NetConnPtr&& inner, std::string method)
    : BasicForwardingConn(std::move(inner)), method_(std::move(method)) {}

RecordConn::~RecordConn() {
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
}

// Both random values are drawn before a field changes, so a failed draw leaves the old counters.
// With recvInitialized_ false, the first record received may carry any epoch and sequence.
Result<void> RecordConn::resetCounters() {
  auto e = randomNonZero(4);
  auto s = randomNonZero(8);
  if (!e || !s) return Fail(Errorf("initialize record counters: %w", !e ? e.error() : s.error()));
  sendEpoch_ = static_cast<uint32_t>(*e);
  sendSeq_ = *s;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

// The pointer stays owned by the slot and is valid until this direction asks for another epoch or
// Rekey runs.
Result<RecordAead*> RecordConn::aeadFor(bool send, uint32_t epoch) {
  auto& slot = send ? sendAead_ : recvAead_;
  auto& slotEpoch = send ? sendAeadEpoch_ : recvAeadEpoch_;
  // The slot itself is tested too, since its epoch field starts at 0 and 0 is also a real epoch.
  if (slot && slotEpoch == epoch) return slot.get();
  const EVP_CIPHER* c = nullptr;
  size_t keyLen = 32;
  if (method_ == kAes) {
    c = EVP_aes_128_gcm();
    keyLen = 16;
  } else if (method_ == kChacha) {
    c = EVP_chacha20_poly1305();
  } else {
    return Failf("unsupported cipher: {}", method_);
  }
  const auto& base = send ? baseSend_ : baseRecv_;
  std::string msg(kEpochKeyLabel);
  msg += method_;
  uint8_t ep[4];
  put32(ep, epoch);
  msg.append(reinterpret_cast<const char*>(ep), 4);
  uint8_t key[32];
  unsigned int kl = 0;
  if (!HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()), reinterpret_cast<const uint8_t*>(msg.data()),
            msg.size(), key, &kl)) {
    return Fail("epoch key derivation failed");
  }
  // AES takes the first 16 bytes of the 32-byte HMAC output, ChaCha20 all of them.
  slot = std::make_unique<RecordAead>(c, std::span<const uint8_t>(key, keyLen));
  OPENSSL_cleanse(key, sizeof key);
  slotEpoch = epoch;
  return slot.get();
}

// Judges a header that is not yet authenticated, so it changes nothing. With recvEpoch_ 7, epoch
// 15 is a step of 8 and passes, 16 is a step of 9 and fails, and 6 gives 4294967295, an earlier
// epoch.
Result<void> RecordConn::checkPosition(uint32_t epoch, uint64_t seq) const {
  if (!recvInitialized_) return {};
  if (epoch == recvEpoch_) {
    if (seq != recvSeq_) return Failf("out of order: epoch={} got={} want={}", epoch, seq, recvSeq_);
    return {};
  }
  // Serial-number arithmetic: a step of 2^31 or more backwards is an earlier epoch.
  const uint32_t step = epoch - recvEpoch_;
  if (step >= (uint32_t{1} << 31)) return Failf("replayed epoch: got {} want >={}", epoch, recvEpoch_);
  if (step > kMaxEpochStep) return Failf("epoch jump too large: got={} want<={}", step, kMaxEpochStep);
  return {};
}

Task<Result<size_t>> RecordConn::Write(std::span<const std::byte> b) {
  if (method_ == kNone) co_return co_await inner_->Write(b);
  if (b.empty()) co_return size_t{0};
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  constexpr size_t kMaxChunk = kRecordMaxLength - kRecordHeaderSize - kTagSize;  // 65507
  size_t done = 0;
  while (done < b.size()) {
    auto aead = aeadFor(true, sendEpoch_);
    if (!aead) co_return Fail(errors::WithMoved(aead.error(), done));
    const size_t n = std::min(kMaxChunk, b.size() - done);
    const size_t frame = 2 + kRecordHeaderSize + n + kTagSize;
    // The buffer only grows, so the bytes to send are counted by frame and not by its size.
    if (writeFrame_.size() < frame) writeFrame_.resize(frame);
    uint8_t* f = writeFrame_.data();
    const size_t len = kRecordHeaderSize + n + kTagSize;
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    put32(f + 2, sendEpoch_);
    put64(f + 6, sendSeq_);
    // The number is used up before sealing, so a failed seal or write does not lead to the same
    // nonce being used for other data.
    ++sendSeq_;
    if (!(*aead)->Seal(f + 2, std::span(p + done, n), f + 2 + kRecordHeaderSize)) {
      co_return Fail(errors::WithMoved(Error::New("record seal failed"), done));
    }
    auto w = co_await inner_->Write(std::as_bytes(std::span(f, frame)));
    if (!w) co_return Fail(errors::WithMoved(w.error(), done));
    done += n;
    sendBytes_ += n;
    // sendBytes_ is a running total over the epochs, so the threshold rises with it: 32 MiB, then
    // 64 MiB, then 96 MiB. The test follows a whole record, which lets an epoch run over by less
    // than one record.
    if (sendBytes_ >= kEpochRotateBytes * (uint64_t{sendEpochUpdates_} + 1)) {
      ++sendEpoch_;
      ++sendEpochUpdates_;
      auto s = randomNonZero(8);
      if (!s) co_return Fail(errors::WithMoved(Errorf("rotate record seq: %w", s.error()), done));
      sendSeq_ = *s;
    }
  }
  co_return done;
}

Task<Result<size_t>> RecordConn::Read(std::span<std::byte> b) {
  if (method_ == kNone) co_return co_await inner_->Read(b);
  if (b.empty()) co_return size_t{0};
  // Leftover plaintext is served first, without touching the inner connection.
  if (readOff_ < readBuf_.size()) {
    const size_t n = std::min(b.size(), readBuf_.size() - readOff_);
    std::memcpy(b.data(), readBuf_.data() + readOff_, n);
    readOff_ += n;
    co_return n;
  }
  if (!haveLen_) {
    // lenGot_ and bodyGot_ carry the progress, so a read that stops midway goes on from there in
    // the next call.
    auto r = co_await common::net::ReadFullFrom(*inner_, std::as_writable_bytes(std::span(lenBuf_)), lenGot_);
    if (!r) co_return Fail(r.error());
    const size_t len = size_t{lenBuf_[0]} << 8 | lenBuf_[1];
    lenGot_ = 0;
    if (len < kRecordHeaderSize) co_return Fail("frame too short");
    body_.resize(len);
    bodyGot_ = 0;
    haveLen_ = true;
  }
  auto r = co_await common::net::ReadFullFrom(*inner_, std::as_writable_bytes(std::span(body_)), bodyGot_);
  if (!r) co_return Fail(r.error());
  // The record is complete and counts as taken even if it is refused below; the next call starts
  // at the following length.
  haveLen_ = false;
  const uint32_t epoch = get32(body_.data());
  const uint64_t seq = get64(body_.data() + 4);
  // The position is checked before a key is derived, so a replayed or far-off epoch costs no
  // derivation and leaves the cached cipher alone.
  if (auto pos = checkPosition(epoch, seq); !pos) co_return Fail(pos.error());
  auto aead = aeadFor(false, epoch);
  if (!aead) co_return Fail(aead.error());
  const std::span<uint8_t> ct(body_.data() + kRecordHeaderSize, body_.size() - kRecordHeaderSize);
  // Opened into readBuf_ (all of it was handed out already), which keeps its capacity from
  // record to record.
  readBuf_.resize(ct.size() >= kTagSize ? ct.size() - kTagSize : 0);
  readOff_ = readBuf_.size();
  if (!(*aead)->Open(body_.data(), ct, readBuf_.data())) {
    // Drops what Open may have written, so unauthenticated bytes cannot be served by the next
    // call.
    readBuf_.clear();
    readOff_ = 0;
    static const Error authFailed = Error::New("message authentication failed");
    co_return Fail(Errorf("decryption failed: epoch={} seq={}: %w", authFailed, epoch, seq));
  }
  // Only an authenticated header moves the position; a forged one would otherwise make the genuine
  // next record look out of order.
  recvEpoch_ = epoch;
  recvSeq_ = seq + 1;
  recvInitialized_ = true;
  // An authenticated record without payload marks the end of the stream.
  if (readBuf_.empty()) co_return Fail(errors::EOF_());
  readOff_ = 0;
  const size_t n = std::min(b.size(), readBuf_.size());
  std::memcpy(b.data(), readBuf_.data(), n);
  readOff_ = n;
  co_return n;
}

// Both keys are checked before the old ones are wiped, so a short key leaves the connection as it
// was. Decrypted bytes not yet read are dropped.
Result<void> RecordConn::Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (method_ != kNone) {
    if (auto k = checkKey(sendKey, "send"); !k) return k;
    if (auto k = checkKey(recvKey, "recv"); !k) return k;
  }
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
  baseSend_.assign(sendKey.begin(), sendKey.end());
  baseRecv_.assign(recvKey.begin(), recvKey.end());
  if (auto r = resetCounters(); !r) return r;
  readBuf_.clear();
  readOff_ = 0;
  // The cached ciphers belong to the old base keys and would be reused if an epoch number happened
  // to match.
  sendAead_.reset();
  recvAead_.reset();
  sendAeadEpoch_ = recvAeadEpoch_ = 0;
  return {};
}

Result<void> RecordConn::CloseWrite() {
  if (auto* w = FindInChain<WriteCloser>(inner_.get())) return w->CloseWrite();
  return {};
}
Result<void> RecordConn::CloseRead() {
  if (auto* r = FindInChain<ReadCloser>(inner_.get())) return r->CloseRead();
  return {};
}

Result<std::unique_ptr<RecordConn>> NewRecordConn(NetConnPtr&& conn, std::string method,
                                                  std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (!conn) return Fail("nil conn");
  // The default is filled in before Rekey, so an empty method gets the key length check too, and
  // Method() reports the full name.
  if (method.empty()) method = kChacha;
  auto rc = std::make_unique<RecordConn>(std::move(conn), std::move(method));
  if (auto r = rc->Rekey(sendKey, recvKey); !r) return Fail(r.error());
  return rc;
}

}  // namespace lunvo::transport::sudoku
