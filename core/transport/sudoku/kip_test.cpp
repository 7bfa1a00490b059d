/*
 * Checks the KIP layer from the bytes up: framing and its errors, the hello layouts, the user
 * hash, the key schedule, the X25519 wrapper and the choice of table. The messages travel over
 * in-memory wires, where a test reads what was written and feeds it back as input. Expected keys
 * and hashes are computed here with OpenSSL directly, so a mistake in the derivation is not
 * repeated in the expectation. The last test joins the parts: a hello under the pre-shared keys,
 * then a rekey at both ends and one more message.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <set>

#include "common/utils/hex.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/table.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using testing::ScriptConn;
using testing::Wire;

// RunSync gives back the coroutine's result, so the task has ended by then. That is why the tests
// may pass temporaries as the payload, although WriteKIPMessage holds just a view of it.
Result<void> writeMsg(NetConn* c, uint8_t type, std::span<const uint8_t> p) {
  return RunSync(testing::ex(), WriteKIPMessage(c, type, p));
}
Result<KIPMessage> readMsg(NetConn* c) { return RunSync(testing::ex(), ReadKIPMessage(c)); }

TEST(SudokuKip, Framing) {
  auto w = std::make_shared<Wire>();
  ScriptConn c(w);
  // 65535 bytes is the longest payload the two length bytes can state, so both read 0xff below.
  const std::vector<uint8_t> big(65535, 7);
  ASSERT_TRUE(writeMsg(&c, KIPTypeOpenTCP, big));
  ASSERT_EQ(w->written.size(), 6 + 65535u);
  EXPECT_EQ(std::vector<uint8_t>(w->written.begin(), w->written.begin() + 6),
            (std::vector<uint8_t>{'k', 'i', 'p', 16, 0xff, 0xff}));
  w->written.clear();
  // One byte more than fits. The size has to be refused before the header goes out, which the
  // empty wire further down confirms.
  auto tooBig = writeMsg(&c, 1, std::vector<uint8_t>(65536));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(tooBig.error().Is(ErrKIPProtocol()));
  EXPECT_TRUE(w->written.empty());
  // An empty payload is a header and nothing else: 6 bytes with a length of zero.
  ASSERT_TRUE(writeMsg(&c, KIPTypeStartMux, {}));
  EXPECT_EQ(w->written, (std::vector<uint8_t>{'k', 'i', 'p', 17, 0, 0}));

  auto in = std::make_shared<Wire>();
  // The writer's own output is the reader's input, so the two sides are held to the same layout.
  in->Feed(w->written, 1);
  ScriptConn r(in);
  auto m = readMsg(&r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, KIPTypeStartMux);
  EXPECT_TRUE(m->Payload.empty());

  // A null connection is an ordinary error at both ends, found before anything is read or written.
  EXPECT_EQ(writeMsg(nullptr, 1, {}).error().message(), "kip protocol error: nil writer");
  EXPECT_EQ(readMsg(nullptr).error().message(), "kip protocol error: nil reader");
}

// Broken and cut-off input. The reader must keep two kinds of ending apart: a stream that stops
// between two fields, and one that stops inside a field.
TEST(SudokuKip, ReaderFaults) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;  // message, or "EOF"/"UEOF" for the end-of-data kinds; empty: ok
  };
  // The header and the payload are read separately, and each read judges the end for itself.
  // Nothing at all is EOF, three of the six header bytes are an unexpected end. A whole header
  // that announces 3 bytes with none following is EOF again, and one of the three makes it
  // unexpected.
  const std::vector<Case> cases = {
      {{'k', 'i', 'p', 99, 0, 2, 1, 2}, ""},  // every type is read
      {{'K', 'i', 'p', 1, 0, 0}, "kip protocol error: bad magic"},
      {{'k', 'I', 'p', 1, 0, 0}, "kip protocol error: bad magic"},
      {{'k', 'i', 'q', 1, 0, 0}, "kip protocol error: bad magic"},
      {{}, "EOF"},
      {{'k', 'i', 'p'}, "UEOF"},
      {{'k', 'i', 'p', 1, 0, 3}, "EOF"},
      {{'k', 'i', 'p', 1, 0, 3, 1}, "UEOF"},
  };
  for (const auto& tc : cases) {
    auto in = std::make_shared<Wire>();
    in->Feed(tc.in, 2);
    ScriptConn r(in);
    auto m = readMsg(&r);
    if (tc.want.empty()) {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, 99);
      EXPECT_EQ(m->Payload, (std::vector<uint8_t>{1, 2}));
    } else if (tc.want == "EOF") {
      ASSERT_FALSE(m);
      // Both kinds are tested, so an unexpected end that also passed for EOF would not slip
      // through here.
      EXPECT_TRUE(m.error().Is(errors::EOF_()) && !m.error().Is(errors::UnexpectedEOF())) << m.error().message();
    } else if (tc.want == "UEOF") {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().Is(errors::UnexpectedEOF())) << m.error().message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), tc.want);
    }
  }
}

TEST(SudokuKip, HelloLayouts) {
  KIPClientHello h;
  h.Timestamp = 0x0102030405060708ull;
  // Each field counts up from a start value of its own (0x10, 0x20, 0x40), so a field at the wrong
  // offset shows at once in the single bytes checked below.
  for (size_t i = 0; i < 8; ++i) h.UserHash[i] = static_cast<uint8_t>(0x10 + i);
  for (size_t i = 0; i < 16; ++i) h.Nonce[i] = static_cast<uint8_t>(0x20 + i);
  for (size_t i = 0; i < 32; ++i) h.ClientPub[i] = static_cast<uint8_t>(0x40 + i);
  h.Features = kKipFeatures;
  auto p = h.EncodePayload();
  ASSERT_EQ(p.size(), 68u);
  // The timestamp is big-endian over bytes 0 to 7, so its first byte is 1 and its last is 8.
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[7], 8);
  EXPECT_EQ(p[8], 0x10);
  EXPECT_EQ(p[16], 0x20);
  EXPECT_EQ(p[32], 0x40);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 64, p.end()), (std::vector<uint8_t>{0, 0, 0, 0x17}));
  h.HasTableHint = true;
  h.TableHint = 0xA1B2C3D4;
  p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  // The hint takes the last four bytes, high byte first, and leaves the 68 before it as they were.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 68, p.end()), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));

  // Lengths around the two sizes: exactly without a hint, three bytes of a hint, exactly with one,
  // and longer than needed. 71 must decode as a hello without a hint, not fail.
  for (size_t n : {size_t{68}, size_t{71}, size_t{72}, size_t{80}}) {
    // p has 72 bytes, so for 68, 71 and 72 this is a prefix of it. For 80 the length is clamped,
    // and the result is replaced below by that of a padded copy.
    auto d = DecodeKIPClientHelloPayload(std::span(p.data(), std::min(n, p.size())));
    if (n > p.size()) {
      auto longer = p;
      longer.resize(n, 0xEE);
      d = DecodeKIPClientHelloPayload(longer);
    }
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->HasTableHint, n >= 72) << n;
    EXPECT_EQ(d->Timestamp, h.Timestamp);
    EXPECT_EQ(d->UserHash, h.UserHash);
    EXPECT_EQ(d->Nonce, h.Nonce);
    EXPECT_EQ(d->ClientPub, h.ClientPub);
    EXPECT_EQ(d->Features, 0x17u);
    if (n >= 72) {
      EXPECT_EQ(d->TableHint, 0xA1B2C3D4u);
    }
  }
  // One byte under the minimum of 68.
  EXPECT_EQ(DecodeKIPClientHelloPayload(std::span(p.data(), 67)).error().message(),
            "kip protocol error: client hello too short");

  KIPServerHello s;
  s.Nonce = h.Nonce;
  s.ServerPub = h.ClientPub;
  // 0x17 is 10111 and 0x05 is 00101 in binary; both bits of 0x05 are set in 0x17, so 5 is left.
  s.SelectedFeats = 0x17 & 0x05;
  auto sp = s.EncodePayload();
  ASSERT_EQ(sp.size(), 52u);
  EXPECT_EQ(sp[0], 0x20);
  EXPECT_EQ(sp[16], 0x40);
  // The last of 52 bytes is the low byte of the big-endian feature word.
  EXPECT_EQ(sp[51], 0x05);
  auto sd = DecodeKIPServerHelloPayload(sp);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->Nonce, s.Nonce);
  EXPECT_EQ(sd->ServerPub, s.ServerPub);
  EXPECT_EQ(sd->SelectedFeats, 5u);
  // One byte less and one more than 52 are both refused, since the server hello has a fixed
  // length.
  for (size_t n : {size_t{51}, size_t{53}}) {
    auto v = sp;
    v.resize(n);
    EXPECT_EQ(DecodeKIPServerHelloPayload(v).error().message(), "kip protocol error: server hello bad len: " + std::to_string(n));
  }
}

// A SHA-256 of the test's own, apart from the helper that kip.cpp uses.
std::array<uint8_t, 32> sha(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

TEST(SudokuKip, UserHash) {
  EXPECT_EQ(KipUserHashFromKey(""), UserHashBytes{});
  EXPECT_EQ(KipUserHashFromKey("   "), UserHashBytes{});
  const auto text = KipUserHashFromKey(" hello ");
  // The comparison runs over the 8 bytes of the user hash, so it checks them against the start of
  // the 32-byte digest. The blanks around the word must not count.
  EXPECT_TRUE(std::equal(text.begin(), text.end(), sha("hello").begin()));
  // "abcd" is hexadecimal: the two decoded bytes are hashed, not the four characters.
  const auto hex = KipUserHashFromKey("abcd");
  const std::string raw("\xab\xcd", 2);
  EXPECT_TRUE(std::equal(hex.begin(), hex.end(), sha(raw).begin()));
  // Rules out the other reading, in which the four characters themselves are hashed.
  EXPECT_NE(hex, [] {
    UserHashBytes t{};
    const auto d = sha("abcd");
    std::copy_n(d.begin(), 8, t.begin());
    return t;
  }());
  EXPECT_EQ(UserHashHex(hex), common::utils::HexEncode(std::span(sha(raw).data(), 8)));
  EXPECT_EQ(UserHashHex(hex).size(), 16u);
}

// HKDF-Expand of one block: HMAC(prk, info || 0x01).
std::array<uint8_t, 32> expandOne(std::span<const uint8_t> prk, std::string_view info) {
  std::string m(info);
  // The first HKDF block has no block before it, so its input is just the label and the counter 1.
  // One SHA-256 block is 32 bytes, exactly the size of a base, and no second is needed.
  m.push_back('\x01');
  std::array<uint8_t, 32> out{};
  unsigned l = 0;
  HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), reinterpret_cast<const uint8_t*>(m.data()), m.size(),
       out.data(), &l);
  return out;
}

TEST(SudokuKip, KeySchedule) {
  // The labels: 14, 14, 18 and 18 bytes, all different.
  const std::set<std::string_view> labels{kPskC2sLabel, kPskS2cLabel, kSessionC2sLabel, kSessionS2cLabel};
  // A set drops duplicates, so four entries mean four different labels. Two equal labels under one
  // key would give two equal bases.
  EXPECT_EQ(labels.size(), 4u);
  EXPECT_EQ(kPskC2sLabel.size(), 14u);
  EXPECT_EQ(kSessionS2cLabel.size(), 18u);

  const auto psk = DerivePSKDirectionalBases("the-seed");
  // The seed's hash has two parts in this test: it is the expansion key of the pre-shared bases
  // and, further down, the salt of the session bases.
  const auto prk = sha("the-seed");
  EXPECT_EQ(psk.c2s, expandOne(prk, kPskC2sLabel));
  EXPECT_EQ(psk.s2c, expandOne(prk, kPskS2cLabel));
  EXPECT_NE(psk.c2s, psk.s2c);

  HelloNonce nonce{};
  nonce[0] = 9;
  const std::array<uint8_t, 32> shared{1, 2, 3};
  auto sess = DeriveSessionDirectionalBases("the-seed", shared, nonce);
  ASSERT_TRUE(sess);
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  std::array<uint8_t, 32> sprk{};
  unsigned l = 0;
  // HKDF-Extract is an HMAC with the salt as its key and the input material as its message.
  HMAC(EVP_sha256(), prk.data(), 32, ikm.data(), ikm.size(), sprk.data(), &l);
  EXPECT_EQ(sess->c2s, expandOne(sprk, kSessionC2sLabel));
  EXPECT_EQ(sess->s2c, expandOne(sprk, kSessionS2cLabel));
  // The same seed and secret with another nonce must lead to other keys.
  nonce[0] = 10;
  EXPECT_NE(DeriveSessionDirectionalBases("the-seed", shared, nonce)->c2s, sess->c2s);
}

TEST(SudokuKip, X25519) {
  namespace x = common::crypto::x25519;
  const auto a = *x::GeneratePrivateKey();
  const auto b = *x::GeneratePrivateKey();
  const auto ap = *x::PublicKey(a);
  const auto bp = *x::PublicKey(b);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(*X25519SharedSecret(&a, bp), *X25519SharedSecret(&b, ap));
  EXPECT_EQ(X25519SharedSecret(nullptr, bp).error().message(), "nil priv");
  // The prefixes tell the stages apart: a key of 31 bytes is refused before the exchange, and the
  // one further down during it.
  EXPECT_TRUE(X25519SharedSecret(&a, std::span(bp).first(31)).error().message().starts_with("parse peer pub: "));
  const x::Key zero{};
  auto low = X25519SharedSecret(&a, zero);
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().message().starts_with("ecdh: ")) << low.error().message();
}

TEST(SudokuKip, TableChoiceAndCheck) {
  const auto e1 = *NewTableWithCustom("k", "prefer_entropy", "");
  // Same key and mode as e1 with another custom pattern. The checks below need the two to have
  // different hints.
  const auto e2 = *NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  const auto a1 = *NewTableWithCustom("k", "prefer_ascii", "");
  const auto a2 = *NewTableWithCustom("k2", "prefer_ascii", "");
  ProtocolConfig cfg;
  EXPECT_EQ(PickClientTable(cfg).error().message(), "no table configured");
  cfg.Table = e1;
  auto one = PickClientTable(cfg);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->table, e1);
  EXPECT_FALSE(one->sendHint);
  // cfg.Table is still set to e1; the list takes precedence over it.
  cfg.Tables = {e1, e2};
  std::set<const Table*> seen;
  // With two equally likely tables, the chance that 64 draws all give the same one is 2 in 2^64,
  // so the check for both after the loop does not fail by bad luck.
  for (int i = 0; i < 64; ++i) {
    auto two = PickClientTable(cfg);
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->sendHint);
    EXPECT_EQ(two->hint, two->table->Hint());
    seen.insert(two->table.get());
  }
  EXPECT_EQ(seen.size(), 2u);

  KIPClientHello h;
  h.HasTableHint = true;
  struct Case {
    std::string name;
    TablePtr probed;
    std::vector<TablePtr> cands;
    std::optional<uint32_t> hint;  // none: no hint in the hello
    TablePtr want;
    std::string err;
  };
  // "same_hint" passes with no candidates because the hint is compared with the probed table
  // first. "other_ascii" may change tables as both are ASCII, while "other_entropy" may not.
  // "unknown" starts with a null entry, which has to be skipped and not dereferenced.
  const std::vector<Case> cases = {
      {"no_hint", e1, {e1, e2}, std::nullopt, e1, ""},
      {"same_hint", e2, {}, e2->Hint(), e2, ""},
      {"other_ascii", a1, {a1, a2}, a2->Hint(), a2, ""},
      {"other_entropy", e1, {e1, e2}, e2->Hint(), nullptr, "table hint " + std::to_string(e2->Hint()) + " mismatches probed uplink table"},
      {"unknown", e1, {nullptr, e1, e2}, 12345u, nullptr, "unknown table hint: 12345"},
      {"no_candidates", e1, {}, 12345u, nullptr, "no table candidates"},
      {"nil_probed", nullptr, {e1}, std::nullopt, nullptr, "nil selected table"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The one hello serves all the cases, so both hint fields are set anew on each turn.
    h.HasTableHint = tc.hint.has_value();
    h.TableHint = tc.hint.value_or(0);
    auto r = ResolveClientHelloTable(tc.probed, tc.cands, &h);
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
  // Without a hello there is no hint to check, and the probed table stands.
  EXPECT_EQ(*ResolveClientHelloTable(e1, {}, nullptr), e1);
}

// Both key phases through the record layer: the hellos under the pre-shared bases, then both
// ends rekey with the session bases and talk.
TEST(SudokuKip, BothKeyPhasesThroughRecords) {
  namespace x = common::crypto::x25519;
  const std::string seed = "phase-seed";
  const auto psk = DerivePSKDirectionalBases(seed);
  auto c2sWire = std::make_shared<Wire>(), s2cWire = std::make_shared<Wire>();
  // The client passes c2s first and s2c second, the server the reverse: the first base is for
  // sending and the second for receiving. Both connections sit on the same wire, so what the
  // client writes can be fed to the server.
  auto clientOut = std::move(*NewRecordConn(std::make_unique<ScriptConn>(c2sWire), "aes-128-gcm", psk.c2s, psk.s2c));
  auto serverIn = std::move(*NewRecordConn(std::make_unique<ScriptConn>(c2sWire), "aes-128-gcm", psk.s2c, psk.c2s));

  const auto cpriv = *x::GeneratePrivateKey();
  KIPClientHello ch;
  ch.ClientPub = *x::PublicKey(cpriv);
  ch.Features = kKipFeatures;
  ch.Nonce[3] = 7;
  const auto chp = ch.EncodePayload();
  ASSERT_TRUE(writeMsg(clientOut.get(), KIPTypeClientHello, chp));
  // Header and payload went in two records: 2+12+6+16 and 2+12+68+16 bytes.
  EXPECT_EQ(c2sWire->written.size(), (2 + 12 + 6 + 16) + (2 + 12 + 68 + 16u));
  // Gives the bytes just written back as input on the same wire, where the server's connection
  // reads them.
  c2sWire->Feed(c2sWire->written, 0);
  auto got = readMsg(serverIn.get());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Type, KIPTypeClientHello);
  auto hello = DecodeKIPClientHelloPayload(got->Payload);
  ASSERT_TRUE(hello);

  const auto spriv = *x::GeneratePrivateKey();
  const auto sShared = *X25519SharedSecret(&spriv, hello->ClientPub);
  // The client takes the server's public key straight from the key pair; no server hello is sent
  // in this test.
  const auto cShared = *X25519SharedSecret(&cpriv, *x::PublicKey(spriv));
  // The server works from the key and the nonce it decoded, the client from its own originals, so
  // equal bases also show that the hello arrived intact.
  const auto sBases = *DeriveSessionDirectionalBases(seed, sShared, hello->Nonce);
  const auto cBases = *DeriveSessionDirectionalBases(seed, cShared, ch.Nonce);
  EXPECT_EQ(sBases.c2s, cBases.c2s);
  EXPECT_NE(sBases.c2s, psk.c2s);
  // Both ends must change keys between the same two messages, here after the hello and before the
  // next one, and the server again names its sending base first.
  ASSERT_TRUE(clientOut->Rekey(cBases.c2s, cBases.s2c));
  ASSERT_TRUE(serverIn->Rekey(sBases.s2c, sBases.c2s));
  // Cleared so that just the record data written under the new keys is fed to the server, without
  // the hello it has already read.
  c2sWire->written.clear();
  const std::vector<uint8_t> addr{1, 1, 2, 3, 4, 0, 80};
  ASSERT_TRUE(writeMsg(clientOut.get(), KIPTypeOpenTCP, addr));
  c2sWire->Feed(c2sWire->written, 5);
  auto open = readMsg(serverIn.get());
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->Type, KIPTypeOpenTCP);
  EXPECT_EQ(open->Payload, addr);
}

}  // namespace
}  // namespace lunvo::transport::sudoku
