// The record connection: record sizes and headers, reads across split deliveries and small
// buffers, tampered records refused, the key change at the end of the counter, and the header
// masking of "random" mode checked against a keystream computed here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "common/base/testing/fuzz_conn.h"
#include "common/crypto/blake3.h"
#include "transport/vless/encryption/conn.h"

namespace lunvo::transport::vless::encryption {
namespace {

using common::base::testing::FuzzConn;
using common::base::testing::InertConn;

// Writer and reader derive their keys from the same kContext and kUnited, which is what lets one
// side open what the other sealed. The 96 bytes match the UnitedKey length the handshake test
// expects.
const std::vector<uint8_t> kUnited(96, 0x42);
const std::vector<uint8_t> kContext = {1, 2, 3, 4, 5};
const std::array<uint8_t, 16> kIV = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Keeps each Write as its own entry, because several tests check where one write ends and the next
// begins. It reports the full size as written, so the connection above it meets no short write.
class RecordingConn final : public InertConn<> {
public:
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    writes.emplace_back(p, p + b.size());
    co_return b.size();
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::vector<std::vector<uint8_t>> writes;
};

// rec points into the connection that conn owns, directly or below an XorConn, so it is valid only
// while conn lives.
struct Writer {
  RecordingConn* rec;
  std::unique_ptr<CommonConn> conn;
};

Writer writer(bool masked) {
  auto r = std::make_unique<RecordingConn>();
  // Braced initialisers are evaluated left to right, so the raw pointer is taken before r is moved
  // from.
  Writer w{r.get(), std::make_unique<CommonConn>(std::move(r), true)};
  w.conn->UnitedKey = kUnited;
  // The counter starts at zero and Seal increments it first, so the first record goes out under
  // nonce 1. The reader's PeerAEAD has to start at the same value.
  w.conn->AEAD = NewAEAD(kContext, kUnited, true);
  // This side only writes, so the peer keystream may stay null; reader() does the reverse.
  if (masked) w.conn->PutXorBelow(NewCTR(kUnited, kIV), nullptr, 0, 0);
  return w;
}

struct Reader {
  FuzzConn* wire;
  std::unique_ptr<CommonConn> conn;
};

Reader reader(const std::vector<uint8_t>& bytes, size_t step, bool masked) {
  auto f = std::make_unique<FuzzConn>(bytes, step, DefaultRuntime().executor());
  Reader r{f.get(), std::make_unique<CommonConn>(std::move(f), true)};
  r.conn->UnitedKey = kUnited;
  r.conn->PeerAEAD = NewAEAD(kContext, kUnited, true);
  if (masked) r.conn->PutXorBelow(nullptr, NewCTR(kUnited, kIV), 0, 0);
  return r;
}

// A fixed seed makes the bytes repeatable: two calls with the same arguments are equal, and with
// the same seed a shorter result is a prefix of a longer one.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The pieces are taken by value so that the coroutine frame owns the bytes while a write is
// suspended. An empty piece must report 0 bytes written.
Task<Result<void>> writeEach(CommonConn* c, std::vector<std::vector<uint8_t>> pieces) {
  for (const auto& p : pieces) {
    auto w = co_await c->Write(std::as_bytes(std::span(p)));
    if (!w) co_return std::unexpected(w.error());
    if (*w != p.size()) co_return Fail("short write");
  }
  co_return Result<void>{};
}

// Reads with buffers of bufSize until the stream ends; the bytes read, or the error that ended it
// before EOF.
Task<Result<std::vector<uint8_t>>> readAll(CommonConn* c, size_t bufSize) {
  std::vector<uint8_t> all;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // The end of the stream is the normal way out. With any other error the bytes gathered so
      // far are dropped and only the error is returned.
      if (n.error().Is(errors::EOF_())) co_return all;
      co_return std::unexpected(n.error());
    }
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    all.insert(all.end(), p, p + *n);
  }
}

// Returns the wire bytes of a fresh writer. Each call starts from the same key and counter, so
// equal pieces give equal ciphertext, which the masking test relies on.
std::vector<uint8_t> written(bool masked, std::vector<std::vector<uint8_t>> pieces, Writer* keep = nullptr) {
  auto w = writer(masked);
  auto r = RunSync(DefaultRuntime().executor(), writeEach(w.conn.get(), std::move(pieces)));
  EXPECT_TRUE(r) << r.error().message();
  auto all = w.rec->All();
  // The bytes were copied out above, so handing the writer over does not affect the result.
  if (keep) *keep = std::move(w);
  return all;
}

TEST(CommonConn, WriteCutsRecordsOf8192) {
  Writer w;
  const auto wire = written(false, {randomBytes(20000)}, &w);
  // 20000 = 8192 + 8192 + 3616. With 5 header and 16 tag bytes for each record the wire holds
  // 20063 bytes.
  const size_t plain[] = {8192, 8192, 3616};
  ASSERT_EQ(w.rec->writes.size(), 3u) << "one write per record";
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t l = plain[i] + 16;
    // The length field counts the tag: 8192 + 16 = 8208 is 0x2010, so the header reads 23 3 3 32
    // 16. The last record has 3632, giving 14 48.
    const std::vector<uint8_t> header{23, 3, 3, uint8_t(l >> 8), uint8_t(l)};
    ASSERT_EQ(w.rec->writes[i].size(), 5 + l);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + long(at), wire.begin() + long(at) + 5), header) << i;
    at += 5 + l;
  }
  EXPECT_EQ(at, wire.size());
}

TEST(CommonConn, ReadsBackAcrossSplitDeliveries) {
  // The two pieces make four records, three for a and one for b, and the reader must join them
  // without a seam.
  const auto a = randomBytes(20000, 3), b = randomBytes(100, 4);
  auto want = a;
  want.insert(want.end(), b.begin(), b.end());
  for (bool masked : {false, true}) {
    const auto wire = written(masked, {a, b});
    struct Case {
      size_t step, buf;
    };
    // Steps of 1 and 7 break up headers as well as bodies. Buffers of 10 and 100 are smaller than
    // the records, so opened bytes have to be held between reads, while 8192 fits the largest
    // plaintext exactly.
    for (auto c : {Case{0, 65536}, Case{1, 65536}, Case{7, 100}, Case{4099, 10}, Case{0, 10}, Case{5, 8192}}) {
      SCOPED_TRACE(testing::Message() << "masked " << masked << " step " << c.step << " buf " << c.buf);
      auto r = reader(wire, c.step, masked);
      auto got = RunSync(DefaultRuntime().executor(), readAll(r.conn.get(), c.buf));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

Task<std::vector<size_t>> readTenTimes(CommonConn* c, FuzzConn* wire, std::vector<size_t>* consumed) {
  std::vector<size_t> counts;
  std::array<std::byte, 10> buf;
  for (int i = 0; i < 10; ++i) {
    auto n = co_await c->Read(buf);
    // A failed read is stored as 0, which then breaks the comparison with ten counts of 10.
    counts.push_back(n ? *n : 0);
    consumed->push_back(wire->Consumed());
  }
  co_return counts;
}

// A 10-byte buffer on a record of 100 bytes: the first read takes the whole record from the
// connection, the next nine are served from what it holds.
TEST(CommonConn, SmallBufferIsServedFromHeldBytes) {
  const auto wire = written(false, {randomBytes(100), randomBytes(5)});
  auto r = reader(wire, 0, false);
  std::vector<size_t> consumed;
  auto counts = RunSync(DefaultRuntime().executor(), readTenTimes(r.conn.get(), r.wire, &consumed));
  EXPECT_EQ(counts, std::vector<size_t>(10, 10));
  // 121 bytes is the 5-byte header plus 100 plaintext and 16 tag bytes. The second record's 5
  // bytes of data must not have been touched even after the tenth read.
  EXPECT_EQ(consumed, std::vector<size_t>(10, 5 + 116)) << "only the first record was read";
  // Ten reads of 10 bytes use up the 100 opened bytes exactly.
  EXPECT_EQ(r.conn->DecryptedPending(), 0u);
}

TEST(CommonConn, TamperedRecordsAreRefused) {
  // Each record takes 121 bytes: header at 0 to 4, ciphertext at 5 to 104, tag at 105 to 120. The
  // second record starts at 121.
  const auto clean = written(false, {randomBytes(100), randomBytes(100)});
  struct Case {
    const char* name;
    size_t at;
    uint8_t flip;
    std::string error;
  };
  // A flipped type, version or high length byte fails the header check. Length 116 ^ 1 = 117 is
  // still in range, so the reader takes one byte of the second record too and only the
  // authentication fails. This case needs that second record; otherwise the stream would end
  // first.
  const Case cases[] = {
      {"record type", 0, 0x01, "invalid header: [22 3 3 0 116]"},
      {"version", 2, 0x07, "invalid header: [23 3 4 0 116]"},
      {"length too large", 3, 0x80, "invalid header: [23 3 3 128 116]"},
      {"length off by one", 4, 0x01, "cipher: message authentication failed"},
      {"ciphertext", 5 + 50, 0x20, "cipher: message authentication failed"},
      {"tag", 5 + 115, 0x01, "cipher: message authentication failed"},
      {"second record's tag", 121 + 5 + 115, 0x80, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = clean;
    wire[c.at] ^= c.flip;
    auto r = reader(wire, 0, false);
    auto got = RunSync(DefaultRuntime().executor(), readAll(r.conn.get(), 4096));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The message alone would not show that the sentinel error is wrapped, and callers can test
    // for it with Is.
    if (c.error.starts_with("invalid header")) {
      EXPECT_TRUE(got.error().Is(ErrInvalidHeader()));
    }
  }
}

TEST(DecodeHeader, Bounds) {
  struct Case {
    std::array<uint8_t, 5> h;
    std::optional<size_t> len;
  };
  // Both edges are tried from both sides: 16 would be a tag with no plaintext, 17 is the smallest
  // body, 0x4268 is 17000 and 0x4269 is one too many. 0x2010 is 8208, the largest body a writer
  // makes.
  const Case cases[] = {
      {{23, 3, 3, 0, 16}, std::nullopt},   {{23, 3, 3, 0, 17}, 17},          {{23, 3, 3, 0x42, 0x68}, 17000},
      {{23, 3, 3, 0x42, 0x69}, std::nullopt}, {{22, 3, 3, 0, 100}, std::nullopt}, {{23, 3, 1, 0, 100}, std::nullopt},
      {{23, 3, 3, 0x20, 0x10}, 8208},
  };
  for (const auto& c : cases) {
    auto l = DecodeHeader(c.h);
    ASSERT_EQ(l.has_value(), c.len.has_value()) << ByteList(c.h);
    if (l) {
      EXPECT_EQ(*l, *c.len);
    } else {
      EXPECT_EQ(l.error().message(), "invalid header: " + ByteList(c.h));
    }
  }
  EXPECT_EQ(HeaderLength(std::array<uint8_t, 5>{23, 3, 3, 0xff, 0xff}), 65535u) << "out of range still read";
  EXPECT_EQ(HeaderLength(std::array<uint8_t, 5>{23, 3, 2, 0, 50}), 0u);
}

// The record sealed when the counter stood at all ones is the last under its key; the next key
// is derived from that whole record. The reader follows, and the record after the change opens
// only under the key made here from the record before it.
TEST(CommonConn, ChangesKeyAtTheEndOfTheCounter) {
  auto w = writer(false);
  // Seal increments before use, so ...fe makes the 30-byte record use the all-ones nonce. The
  // 40-byte record then wraps to zero, still under the old key, and the 50-byte record is the
  // first under the new one.
  w.conn->AEAD->nonce = kMaxNonce;
  w.conn->AEAD->nonce[11] = 0xfe;
  const std::vector<std::vector<uint8_t>> pieces{randomBytes(30, 1), randomBytes(40, 2), randomBytes(50, 3)};
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), writeEach(w.conn.get(), pieces)));
  ASSERT_EQ(w.rec->writes.size(), 3u);
  // Record 1 went out with the counter at all ones before it: record 2 is under NewAEAD(record 1).
  auto next = NewAEAD(w.rec->writes[1], kUnited, true);
  const auto& r2 = w.rec->writes[2];
  std::vector<uint8_t> plain(r2.size() - 5 - 16);
  // A fresh AEAD opens this at nonce 1, which shows that the counter restarts with the new key.
  // The five header bytes are the additional data.
  ASSERT_TRUE(next->Open(plain, std::span(r2).subspan(5), std::span(r2).first(5)));
  EXPECT_EQ(plain, pieces[2]);
  auto old = NewAEAD(kContext, kUnited, true);
  // From zero, Open tries nonce 1, the very value the old key would have reached next after its
  // wrap. The refusal therefore comes from the key and not from a wrong nonce.
  old->nonce = {};
  EXPECT_FALSE(old->Open(plain, std::span(r2).subspan(5), std::span(r2).first(5))) << "the old key is gone";

  auto wire = w.rec->All();
  auto r = reader(wire, 3, false);
  // The reader must start at the writer's counter value, or it would neither open the first record
  // nor change its key at the same point.
  r.conn->PeerAEAD->nonce = kMaxNonce;
  r.conn->PeerAEAD->nonce[11] = 0xfe;
  auto got = RunSync(DefaultRuntime().executor(), readAll(r.conn.get(), 4096));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<uint8_t> want;
  for (const auto& p : pieces) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(*got, want);
}

TEST(NewAEAD, ContextDecidesTheKey) {
  const std::vector<uint8_t> msg = randomBytes(64);
  std::vector<uint8_t> sealed(msg.size() + 16), opened(msg.size());
  for (bool aes : {true, false}) {
    // Every object here starts at counter zero, so each first Seal or Open uses nonce 1 and the
    // failures below can only come from the key or the cipher.
    auto a = NewAEAD(kContext, kUnited, aes);
    ASSERT_TRUE(a->Seal(sealed, msg));
    auto same = NewAEAD(kContext, kUnited, aes);
    ASSERT_TRUE(same->Open(opened, sealed));
    EXPECT_EQ(opened, msg);
    auto ctx = kContext;
    // One flipped context bit must give an unrelated key.
    ctx[4] ^= 1;
    auto other = NewAEAD(ctx, kUnited, aes);
    EXPECT_FALSE(other->Open(opened, sealed));
    auto cipher = NewAEAD(kContext, kUnited, !aes);
    EXPECT_FALSE(cipher->Open(opened, sealed)) << "AES-256-GCM and ChaCha20-Poly1305 differ";
  }
}

// The keystream of NewCTR(kUnited, kIV) made from its definition: AES-256-CTR under the BLAKE3
// derived key with context "VLESS".
std::vector<uint8_t> keystream(size_t n) {
  std::array<uint8_t, 32> key;
  common::crypto::Blake3DeriveKey("VLESS", kUnited, key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), kIV.data());
  // Encrypting zeros in CTR mode yields the bare keystream.
  std::vector<uint8_t> zeros(n), out(n);
  int len = 0;
  EVP_EncryptUpdate(c, out.data(), &len, zeros.data(), int(n));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(XorConn, MasksHeadersAndNothingElse) {
  const std::vector<std::vector<uint8_t>> pieces{randomBytes(20000, 5), randomBytes(50, 6)};
  const auto plain = written(false, pieces), masked = written(true, pieces);
  ASSERT_EQ(plain.size(), masked.size());
  // 20000 bytes make three records and 50 bytes one, so four headers use 20 keystream bytes.
  const auto ks = keystream(5 * 4);
  size_t at = 0, used = 0, records = 0;
  while (at < plain.size()) {
    // The length comes from the plain copy, since the masked header cannot be read.
    const size_t l = size_t(plain[at + 3]) << 8 | plain[at + 4];
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(masked[at + i], plain[at + i] ^ ks[used + i]) << "record " << records;
    EXPECT_TRUE(std::equal(plain.begin() + long(at + 5), plain.begin() + long(at + 5 + l), masked.begin() + long(at + 5)))
        << "the body travels unmasked";
    at += 5 + l;
    // The keystream moves on by the 5 header bytes only, while the wire position also skips the
    // body.
    used += 5;
    ++records;
  }
  EXPECT_EQ(records, 4u);
}

// A pending PreWrite leaves with the first record, in the same write; an empty write sends
// nothing and keeps it waiting.
TEST(CommonConn, PreWriteGoesWithTheFirstRecord) {
  auto w = writer(false);
  w.conn->PreWrite.assign(40, 'p');
  // The list holds one empty piece, so Write is really called, with no bytes.
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), writeEach(w.conn.get(), {{}})));
  EXPECT_TRUE(w.rec->writes.empty());
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), writeEach(w.conn.get(), {randomBytes(10), randomBytes(10)})));
  ASSERT_EQ(w.rec->writes.size(), 2u);
  // 40 waiting bytes, then a 5-byte header and 10 + 16 bytes of body: 71 in one write. The second
  // write is back to 31, which shows that PreWrite went out once.
  ASSERT_EQ(w.rec->writes[0].size(), 40u + 5 + 26);
  EXPECT_EQ(std::vector<uint8_t>(w.rec->writes[0].begin(), w.rec->writes[0].begin() + 40), std::vector<uint8_t>(40, 'p'));
  EXPECT_EQ(w.rec->writes[0][40], 23);
  EXPECT_EQ(w.rec->writes[1].size(), 5u + 26);
  EXPECT_TRUE(w.conn->PreWrite.empty());
}

}  // namespace
}  // namespace lunvo::transport::vless::encryption
