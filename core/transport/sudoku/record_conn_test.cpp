/*
 * Checks the record layer from both sides of the wire. sealRecord builds records with OpenSSL
 * directly and parseRecords reads the plain headers of what was written, so the format is tested
 * against code other than RecordConn's own. feed drives a single reader through a list of records
 * and expected errors, which makes its receive state carry over from step to step. The remaining
 * tests join a writer and a reader through the bytes held in a Wire, covering chunking, epoch
 * change, new keys and interrupted reads.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/net/testing/timing_out_reads.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using testing::ScriptConn;
using testing::Wire;
using testing::randomBytes;
using testing::readN;
using testing::writeAll;

// 32 bytes is the shortest base key accepted. Writers here send under kK1 and the reader helper
// receives under kK1, so the two ends match.
const std::vector<uint8_t> kK1(32, 0x11), kK2(32, 0x22);

// A record as the layout describes it, sealed here with OpenSSL directly.
std::vector<uint8_t> sealRecord(const std::string& method, const std::vector<uint8_t>& base, uint32_t epoch,
                                uint64_t seq, const std::vector<uint8_t>& payload) {
  // The header is written big-endian by hand: epoch 5 and sequence 100 give 00 00 00 05, then
  // seven zero bytes and 64 in hex.
  std::vector<uint8_t> hdr(12);
  for (int i = 0; i < 4; ++i) hdr[static_cast<size_t>(i)] = static_cast<uint8_t>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) hdr[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  std::string msg(kEpochKeyLabel);
  msg += method;
  // The first four header bytes are the epoch, in the same form the key derivation uses.
  msg.append(reinterpret_cast<const char*>(hdr.data()), 4);
  uint8_t key[32];
  unsigned kl = 0;
  HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
       key, &kl);
  // With AES-128 OpenSSL reads only the first 16 bytes of key.
  const EVP_CIPHER* c = method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, hdr.data());
  int n = 0;
  EVP_EncryptUpdate(ctx, nullptr, &n, hdr.data(), 12);
  std::vector<uint8_t> ct(payload.size() + 16);
  if (!payload.empty()) EVP_EncryptUpdate(ctx, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + payload.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + payload.size());
  EVP_CIPHER_CTX_free(ctx);
  // The length leaves out its own two bytes: a payload of 3 gives 12 + 3 + 16 = 31, and 33 bytes
  // in all.
  const size_t len = 12 + ct.size();
  std::vector<uint8_t> out{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), hdr.begin(), hdr.end());
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// What a record shows without its key: the clear header and the payload size worked out from the
// length.
struct Rec {
  uint32_t epoch;
  uint64_t seq;
  size_t payload;
};
// Expects whole records of at least 28 bytes after the length, since 12 + 16 is subtracted without
// a check.
std::vector<Rec> parseRecords(const std::vector<uint8_t>& w) {
  std::vector<Rec> out;
  for (size_t off = 0; off + 2 <= w.size();) {
    const size_t len = size_t{w[off]} << 8 | w[off + 1];
    const uint8_t* h = w.data() + off + 2;
    uint32_t e = 0;
    uint64_t s = 0;
    for (int i = 0; i < 4; ++i) e = e << 8 | h[i];
    for (int i = 4; i < 12; ++i) s = s << 8 | h[i];
    out.push_back({e, s, len - 12 - 16});
    off += 2 + len;
  }
  return out;
}

// The result is dereferenced unchecked, so the method and recv key must be ones that NewRecordConn
// accepts.
std::unique_ptr<RecordConn> reader(std::shared_ptr<Wire> in, const std::string& method = "chacha20-poly1305",
                                   const std::vector<uint8_t>& recv = kK1) {
  return std::move(*NewRecordConn(std::make_unique<ScriptConn>(std::move(in)), method, kK2, recv));
}

TEST(SudokuRecordConn, CreationErrors) {
  auto w = std::make_shared<Wire>();
  EXPECT_EQ(NewRecordConn(nullptr, "", kK1, kK2).error().message(), "nil conn");
  const std::vector<uint8_t> short31(31, 1);
  EXPECT_EQ(NewRecordConn(std::make_unique<ScriptConn>(w), "aes-128-gcm", short31, kK2).error().message(),
            "invalid send base key: need at least 32 bytes, got 31");
  // The empty method stands for ChaCha20-Poly1305 and not for "none", so an empty key is refused.
  EXPECT_EQ(NewRecordConn(std::make_unique<ScriptConn>(w), "", kK1, {}).error().message(),
            "invalid recv base key: need at least 32 bytes, got 0");
  // An unknown method passes creation, where only "none" is told apart, and fails once the first
  // write asks for a cipher.
  auto bogus = NewRecordConn(std::make_unique<ScriptConn>(w), "rot13", kK1, kK2);
  ASSERT_TRUE(bogus);
  auto r = RunSync(testing::ex(), (*bogus)->Write(std::as_bytes(std::span("x", 1))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported cipher: rot13");
  auto empty = NewRecordConn(std::make_unique<ScriptConn>(w), "", kK1, kK2);
  EXPECT_EQ((*empty)->Method(), "chacha20-poly1305");
  // A short key is refused by a later Rekey as well, not just at creation.
  EXPECT_FALSE((*empty)->Rekey(short31, kK1));
}

TEST(SudokuRecordConn, RoundTripChunksAndSplitReads) {
  for (std::string method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
    SCOPED_TRACE(method);
    auto out = std::make_shared<Wire>();
    auto w = std::move(*NewRecordConn(std::make_unique<ScriptConn>(out), method, kK1, kK2));
    const auto payload = randomBytes(100000, 4);
    ASSERT_TRUE(writeAll(*w, payload));
    const auto recs = parseRecords(out->written);
    // 100000 bytes exceed the 65507 that fit in one record, so 34493 are left for a second one, in
    // the same epoch and with the next sequence number.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].payload, 65507u);
    EXPECT_EQ(recs[1].payload, 34493u);
    EXPECT_EQ(recs[1].epoch, recs[0].epoch);
    EXPECT_EQ(recs[1].seq, recs[0].seq + 1);
    // The loop value only chooses the feed step: 997, which does not line up with the record
    // borders, or 0.
    for (size_t step : {size_t{1}, size_t{0}}) {
      auto in = std::make_shared<Wire>();
      in->Feed(out->written, step == 0 ? 0 : 997);
      auto r = reader(in, method);
      auto got = readN(*r, payload.size(), 3000);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, payload);
    }
  }
}

TEST(SudokuRecordConn, MethodIsPartOfTheKey) {
  auto out = std::make_shared<Wire>();
  auto w = std::move(*NewRecordConn(std::make_unique<ScriptConn>(out), "aes-128-gcm", kK1, kK2));
  ASSERT_TRUE(writeAll(*w, randomBytes(10, 1)));
  // Same key, other method: authentication fails (chacha's key is not AES's key).
  auto in = std::make_shared<Wire>();
  in->reads.push_back(out->written);
  auto r = reader(in, "chacha20-poly1305");
  auto got = readN(*r, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decryption failed: epoch=")) << got.error().message();
}

// Feeds records one by one; each entry: the record and the error text it must give (empty: ok).
void feed(const std::vector<std::pair<std::vector<uint8_t>, std::string>>& steps) {
  auto in = std::make_shared<Wire>();
  auto r = reader(in);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    in->reads.push_back(steps[i].first);
    std::array<std::byte, 100> b{};
    auto got = RunSync(testing::ex(), r->Read(b));
    if (steps[i].second.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 3u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().substr(0, steps[i].second.size()), steps[i].second);
    }
  }
}

// The first list moves from epoch 5 to 7, so 16 is a step of 9 and refused, while 15 is a step of
// 8 and just allowed. In the second, 0 minus 4294967295 is 1 modulo 2^32, the next epoch;
// 0x80000000 is exactly 2^31 away from 0 and is the first step that counts as backwards.
TEST(SudokuRecordConn, OrderReplayAndWindow) {
  const std::vector<uint8_t> p = {1, 2, 3};
  // Every record is properly sealed under the reader's key, so a refusal comes from its position
  // and not from authentication.
  const auto rec = [&](uint32_t e, uint64_t s) { return sealRecord("chacha20-poly1305", kK1, e, s, p); };
  // In order, a repeat, a step back, a later epoch with any sequence, a jump of 9.
  feed({{rec(5, 100), ""},
        {rec(5, 101), ""},
        {rec(5, 101), "out of order: epoch=5 got=101 want=102"},
        {rec(5, 200), "out of order: epoch=5 got=200 want=102"},
        {rec(4, 102), "replayed epoch: got 4 want >=5"},
        {rec(7, 9), ""},
        {rec(7, 10), ""},
        {rec(16, 0), "epoch jump too large: got=9 want<=8"},
        {rec(15, 77), ""}});
  // The epoch after 4294967295 is 0: the next epoch, not a replay; 2^31 behind is a replay.
  feed({{rec(0xFFFFFFFFu, 1), ""},
        {rec(0, 555), ""},
        {rec(0xFFFFFFFFu, 2), "replayed epoch: got 4294967295 want >=0"},
        {rec(0x80000000u, 1), "replayed epoch: got 2147483648 want >=0"},
        {rec(8, 3), ""}});
}

TEST(SudokuRecordConn, TamperedAndShortRecords) {
  const std::vector<uint8_t> p = {1, 2, 3};
  auto good = sealRecord("chacha20-poly1305", kK1, 9, 9, p);
  // In this 33-byte record, index 2 is the first epoch byte, 9 lies in the sequence, 14 is the
  // first ciphertext byte and 32 the last tag byte. A changed header still gets as far as
  // decryption because a new reader accepts any starting position. The good record that follows
  // must then pass, which shows that a failed one leaves the position unset.
  for (size_t i : {size_t{2}, size_t{9}, size_t{14}, good.size() - 1}) {
    auto bad = good;
    bad[i] ^= 0x01;  // header (associated data), ciphertext or tag
    feed({{bad, "decryption failed: epoch="}, {good, ""}});
  }
  feed({{{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "frame too short"}});
  // A record of 12 + 15 bytes: shorter than a tag.
  std::vector<uint8_t> tiny{0, 27};
  // Two length bytes and 27 zero bytes: enough for the 12-byte header, which reads as epoch 0 and
  // sequence 0, but one byte short of a tag.
  tiny.resize(29, 0);
  feed({{tiny, "decryption failed: epoch=0 seq=0"}});
  // An empty payload ends the stream.
  auto in = std::make_shared<Wire>();
  // The payload is empty but the tag is valid, so this is a genuine end mark and not a damaged
  // record.
  in->reads.push_back(sealRecord("chacha20-poly1305", kK1, 1, 1, {}));
  auto r = reader(in);
  std::array<std::byte, 8> b{};
  auto end = RunSync(testing::ex(), r->Read(b));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
}

TEST(SudokuRecordConn, EpochRotatesAfter32MiB) {
  auto out = std::make_shared<Wire>();
  auto w = std::move(*NewRecordConn(std::make_unique<ScriptConn>(out), "aes-128-gcm", kK1, kK2));
  const auto block = randomBytes(1 << 20, 2);
  // 32 blocks of 1048576 bytes reach the limit of 33554432 exactly, however they are cut into
  // records, so the epoch changes after the last of them.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(writeAll(*w, block));
  // These ten bytes are the only record of the new epoch, which is why the checks below compare
  // the last record with the one before it.
  ASSERT_TRUE(writeAll(*w, std::span(block).first(10)));
  const auto recs = parseRecords(out->written);
  ASSERT_GE(recs.size(), 2u);
  const auto& last = recs.back();
  const auto& prev = recs[recs.size() - 2];
  EXPECT_EQ(last.epoch, prev.epoch + 1);
  // The new epoch starts at a random sequence number, so it should not simply follow on.
  EXPECT_NE(last.seq, prev.seq + 1);
  for (size_t i = 0; i + 1 < recs.size(); ++i) ASSERT_EQ(recs[i].epoch, recs[0].epoch);
  auto in = std::make_shared<Wire>();
  in->reads.push_back(out->written);
  auto r = reader(in, "aes-128-gcm");
  // The reader has to cross the epoch change by itself, deriving the new key from the header it
  // receives.
  auto got = readN(*r, 32 * block.size() + 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(std::equal(got->end() - 10, got->end(), block.begin()));
}

TEST(SudokuRecordConn, RekeyAndNone) {
  auto out = std::make_shared<Wire>();
  auto w = std::move(*NewRecordConn(std::make_unique<ScriptConn>(out), "", kK1, kK2));
  ASSERT_TRUE(writeAll(*w, randomBytes(5, 1)));
  // 40 bytes: keys longer than the minimum are accepted and used in full.
  const std::vector<uint8_t> n1(40, 0x33), n2(40, 0x44);
  ASSERT_TRUE(w->Rekey(n1, n2));
  ASSERT_TRUE(writeAll(*w, randomBytes(5, 2)));
  auto in = std::make_shared<Wire>();
  in->Feed(out->written, 1);
  auto r = reader(in);
  // Reads exactly the first record before the keys change; the second one can only be opened with
  // the new key.
  ASSERT_TRUE(readN(*r, 5));
  // The arguments are swapped against the writer's Rekey, since one end's send key is the other's
  // receive key. The restarted counters let the reader accept the writer's new random epoch and
  // sequence.
  ASSERT_TRUE(r->Rekey(n2, n1));
  auto got = readN(*r, 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, randomBytes(5, 2));

  // "none": bytes untouched, keys of any length.
  auto plain = std::make_shared<Wire>();
  // The length check is skipped for "none", so even empty keys pass.
  auto nc = NewRecordConn(std::make_unique<ScriptConn>(plain), "none", {}, {});
  ASSERT_TRUE(nc);
  ASSERT_TRUE(writeAll(**nc, std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(plain->written, (std::vector<uint8_t>{9, 8, 7}));
}

// A read that times out inside the length, the header or the body of a record moves no byte;
// the next read goes on where it stopped.
TEST(SudokuRecordConn, KeepsItsPlaceAcrossTimeouts) {
  auto out = std::make_shared<Wire>();
  auto w = std::move(*NewRecordConn(std::make_unique<ScriptConn>(out), "", kK1, kK2));
  const auto payload = randomBytes(300, 6);
  // Two writes make two records, 130 and 230 bytes long on the wire with length, header and tag.
  ASSERT_TRUE(writeAll(*w, std::span(payload).first(100)));
  ASSERT_TRUE(writeAll(*w, std::span(payload).subspan(100)));
  auto in = std::make_shared<Wire>();
  in->reads.push_back(out->written);
  // Taken as offsets in the stream, 0 and 2 lie before and after the first length, 5 in its epoch,
  // 20 in its ciphertext and 129 on its last tag byte. The second record starts at 130, so 140
  // falls in its sequence number and 200 in its ciphertext.
  auto timing = std::make_unique<common::net::testing::TimingOutReads>(std::make_unique<ScriptConn>(in),
                                                                         std::vector<size_t>{0, 2, 5, 20, 129, 140, 200});
  auto r = std::move(*NewRecordConn(std::move(timing), "", kK2, kK1));
  auto got = RunSync(testing::ex(), common::net::testing::ReadThroughTimeouts(*r, payload.size(), 10));
  EXPECT_FALSE(got.other) << got.other->message();
  // One timeout for each of the seven points, so none was skipped and none came twice.
  EXPECT_EQ(got.timeouts, 7u);
  EXPECT_EQ(got.got, std::string(payload.begin(), payload.end()));
}

}  // namespace
}  // namespace lunvo::transport::sudoku
