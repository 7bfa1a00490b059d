/*
 * Checks the hash functions against fixed values, then runs the replay window, the handshake,
 * transport and cookies with both ends in one process. The handshake and cookie tests draw fresh
 * random keys, so they compare the two sides with each other rather than with stored bytes. Times
 * are passed in as arguments, which lets cookie expiry be tested without waiting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/wireguard/blake2s.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"

namespace lunvo::transport::wireguard {
namespace {

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}
std::span<const uint8_t> str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Bytes 0, 1, 2 and so on, wrapping to 0 after 255; the lengths used here stay below that.
std::vector<uint8_t> seq(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}

// Expected values: RFC 7693's "abc" vector, BLAKE2s's keyed known-answer test, and the rest
// computed with Python's hashlib.blake2s / hmac, an independent implementation.
TEST(Blake2s, KnownAnswers) {
  const auto m200 = seq(200);
  const auto k32 = seq(32);
  const auto k100 = seq(100);
  // The split case must give the same digest as the 200-byte one: its first part ends at 63, one
  // byte short of a 64-byte block, so the second part has to complete the buffered block.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"abc", hexOf(Hash(str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"200 bytes", hexOf(Hash(m200)), "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
      {"one full block", hexOf(Hash(std::span(m200).first(64))),
       "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
      {"split input", hexOf(Hash(std::span(m200).first(63), std::span(m200).subspan(63))),
       "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
      {"keyed, empty", [&] {
         Blake2s h(32, k32);
         Bytes32 o;
         h.Final(o.data());
         return hexOf(o);
       }(), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"mac 16", hexOf(Mac(k32, std::span(m200).first(65))), "811ff8686d23a435ecbd0bdafcd27b1b"},
      {"hmac long key", hexOf(Hmac(k100, m200)), "c4c95271905c6f69c1dd7c6fbc0cb3735457a660ccc2c4370f28825e7abef5af"},
      {"hmac short key", hexOf(Hmac(str("key"), str("The quick brown fox"))),
       "8717096fc5e7ac53d11d990acd4380c9ddd7bd8da5d8b5bc29855e6c98a866a4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Blake2s, KdfChain) {
  Bytes32 zero{}, t1, t2, t3;
  Kdf(zero, str("input"), &t1, &t2, &t3);
  EXPECT_EQ(hexOf(t1), "fbff6119f265251560576e82518f61aeb420cff55b5dcf649475b758a01f3951");
  EXPECT_EQ(hexOf(t2), "a534dd2f7d3e7e614508dba7c675d5cf1008b383670cd8fd46231aa38bbfb618");
  EXPECT_EQ(hexOf(t3), "618328297d2af9af1df2c2ef6bba1ab41ddfb8e0fd0ee8bdb7ef237790eba011");
  // Asking for fewer outputs must not change the first one, as the handshake calls Kdf with one,
  // two or three.
  Bytes32 only;
  Kdf(zero, str("input"), &only);
  EXPECT_EQ(only, t1);
}

TEST(Blake2s, ProtocolConstants) {
  // The handshake's initial chaining key and hash, as every WireGuard implementation has them.
  const Bytes32 c = Hash(str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(hexOf(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hexOf(Hash(c, str("WireGuard v1 zx2c4 Jason@zx2c4.com"))),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Replay, Window) {
  // The steps share one window, so their order matters: 3 is accepted after 5 because it is late
  // but unseen, while the second 5 is a duplicate.
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},    {0, false},   {1, true},    {5, true},   {3, true},  {5, false},
      {2000, true}, {15, false},  // 15 fell out of the window behind 2000
      {1990, true}, {1990, false}, {100000, true}, {99999, true}, {100000 - ReplayWindow::kWindow - 1, false},
      {100000 - ReplayWindow::kWindow + 1, true},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
}

// Two fresh identities and a pre-shared key; the nonzero byte makes the key differ from a default
// Key{}.
struct Pair {
  StaticIdentity a, b;
  Key psk{};
  Pair() {
    a.private_key = GeneratePrivate();
    a.public_key = PublicFromPrivate(a.private_key);
    b.private_key = GeneratePrivate();
    b.public_key = PublicFromPrivate(b.private_key);
    psk[0] = 7;
  }
};

TEST(Handshake, BothSidesDeriveMatchingKeys) {
  Pair p;
  const auto now = Clock::now();
  Handshake init(p.a, p.b.public_key, p.psk);
  auto m1 = init.CreateInitiation(0x11223344);
  ASSERT_TRUE(m1);
  ASSERT_EQ(m1->size(), kInitiationSize);
  EXPECT_EQ(ReadLe32(m1->data() + 4), 0x11223344u);
  // Done with the responder's identity and no peer key, as when a device must first find out who
  // is calling.
  auto peeked = Handshake::PeekInitiator(p.b, *m1);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, p.a.public_key);

  Handshake resp(p.b, p.a.public_key, p.psk);
  ASSERT_TRUE(resp.ConsumeInitiation(*m1, {}));
  Keypair rk;
  auto m2 = resp.CreateResponse(0x55667788, &rk, now);
  ASSERT_TRUE(m2);
  ASSERT_EQ(m2->size(), kResponseSize);
  auto ik = init.ConsumeResponse(*m2, now);
  ASSERT_TRUE(ik) << ik.error().message();
  // One side's sending key must be the other's receiving key, and the two directions must differ,
  // since both start counting at 0.
  EXPECT_EQ(ik->send, rk.recv);
  EXPECT_EQ(ik->recv, rk.send);
  EXPECT_NE(ik->send, ik->recv);
  EXPECT_EQ(ik->remote_index, 0x55667788u);
  EXPECT_EQ(rk.remote_index, 0x11223344u);

  // Transport both ways, padded to 16, keep-alive empty.
  const std::string payload = "0123456789abcdefXYZ";
  auto t = EncryptTransport(*ik, str(payload));
  ASSERT_TRUE(t);
  // The 19-byte payload is padded to 32, so the message is 16 + 32 + 16 = 64 bytes.
  EXPECT_EQ(t->size(), kTransportHeaderSize + 32 + kTagSize);
  EXPECT_EQ(ReadLe32(t->data() + 4), 0x55667788u);
  auto back = DecryptTransport(rk, *t);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->begin() + long(payload.size())), payload);
  // Decryption returns all 32 bytes, so the 13 after the payload must be zero padding.
  EXPECT_TRUE(std::all_of(back->begin() + long(payload.size()), back->end(), [](uint8_t c) { return c == 0; }));
  EXPECT_FALSE(DecryptTransport(rk, *t)) << "a replayed message is refused";
  auto ka = EncryptTransport(rk, {});
  ASSERT_TRUE(ka);
  // Header and tag only: 16 + 0 + 16.
  EXPECT_EQ(ka->size(), 32u);
  auto kab = DecryptTransport(*ik, *ka);
  ASSERT_TRUE(kab);
  EXPECT_TRUE(kab->empty());
  // A flipped bit anywhere in the sealed part is refused.
  auto t2 = EncryptTransport(*ik, str(payload));
  (*t2)[20] ^= 1;
  // This message carries counter 1, which the window has not seen, so the refusal comes from the
  // tag and not from the replay check.
  EXPECT_FALSE(DecryptTransport(rk, *t2));
}

TEST(Handshake, RefusesWrongKeysAndReplays) {
  Pair p;
  const auto now = Clock::now();
  // Initiator configured with the wrong peer key: the responder cannot read it.
  StaticIdentity other;
  other.private_key = GeneratePrivate();
  other.public_key = PublicFromPrivate(other.private_key);
  {
    Handshake init(p.a, other.public_key, p.psk);
    auto m1 = init.CreateInitiation(1);
    Handshake resp(p.b, p.a.public_key, p.psk);
    // The two sides start from different responder keys, so already the sealed static key fails to
    // open.
    EXPECT_FALSE(resp.ConsumeInitiation(*m1, {}));
  }
  // Responder expects another initiator.
  {
    Handshake init(p.a, p.b.public_key, p.psk);
    auto m1 = init.CreateInitiation(1);
    Handshake resp(p.b, other.public_key, p.psk);
    // Here the static key opens properly, and it is the comparison with the expected peer that
    // refuses it.
    EXPECT_FALSE(resp.ConsumeInitiation(*m1, {}));
  }
  // Different pre-shared keys: the response does not authenticate.
  {
    Handshake init(p.a, p.b.public_key, p.psk);
    auto m1 = init.CreateInitiation(1);
    Key psk2 = p.psk;
    psk2[1] = 9;
    Handshake resp(p.b, p.a.public_key, psk2);
    // The initiation does not involve the pre-shared key, so it is still accepted; the mismatch
    // first shows when the initiator reads the response.
    ASSERT_TRUE(resp.ConsumeInitiation(*m1, {}));
    Keypair rk;
    auto m2 = resp.CreateResponse(2, &rk, now);
    EXPECT_FALSE(init.ConsumeResponse(*m2, now));
  }
  // A replayed initiation (timestamp not newer) is refused.
  {
    Handshake init(p.a, p.b.public_key, p.psk);
    auto m1 = init.CreateInitiation(1);
    Handshake resp(p.b, p.a.public_key, p.psk);
    ASSERT_TRUE(resp.ConsumeInitiation(*m1, {}));
    const auto ts = resp.Timestamp();
    // A new object has no memory of the first initiation, so only the timestamp passed in can
    // cause the refusal, and it is equal rather than older.
    Handshake resp2(p.b, p.a.public_key, p.psk);
    EXPECT_FALSE(resp2.ConsumeInitiation(*m1, ts));
  }
}

TEST(Cookies, Mac1Mac2AndReply) {
  Pair p;
  const auto now = Clock::now();
  CookieGenerator gen;
  gen.Init(p.b.public_key);
  CookieChecker chk;
  chk.Init(p.b.public_key);
  Handshake init(p.a, p.b.public_key, p.psk);
  auto m1 = init.CreateInitiation(42);
  gen.AddMacs(*m1, now);
  EXPECT_TRUE(chk.CheckMac1(*m1));
  // Four address bytes followed by two port bytes, the layout MakeReply expects.
  const uint8_t src[6] = {127, 0, 0, 1, 0x12, 0x34};
  EXPECT_FALSE(chk.CheckMac2(*m1, src, now)) << "no cookie yet: mac2 is zero";
  auto reply = chk.MakeReply(*m1, 42, src, now);
  ASSERT_EQ(reply.size(), kCookieReplySize);
  ASSERT_TRUE(gen.ConsumeReply(reply, now));
  EXPECT_TRUE(gen.HasCookie(now));
  // One second past the 120-second lifetime.
  EXPECT_FALSE(gen.HasCookie(now + std::chrono::seconds(121)));
  auto again = init.CreateInitiation(43);
  // With the cookie now held, this call fills mac2, and it also replaces the remembered mac1 with
  // that of the second initiation.
  gen.AddMacs(*again, now);
  EXPECT_TRUE(chk.CheckMac1(*again));
  EXPECT_TRUE(chk.CheckMac2(*again, src, now));
  const uint8_t other_src[6] = {127, 0, 0, 2, 0x12, 0x34};
  EXPECT_FALSE(chk.CheckMac2(*again, other_src, now)) << "the cookie is bound to the source address";
  // A reply that does not answer our last mac1 is refused.
  auto stale = chk.MakeReply(*m1, 42, src, now);
  // The generator is waiting for a reply again after the second AddMacs, so this one is refused
  // because it was sealed with the first message's mac1.
  EXPECT_FALSE(gen.ConsumeReply(stale, now));
  // mac1 with another responder key fails.
  CookieChecker wrong;
  wrong.Init(p.a.public_key);
  // The mac1 key comes from the responder's public key, so a checker set up with the initiator's
  // key computes a different MAC.
  EXPECT_FALSE(wrong.CheckMac1(*again));
}

}  // namespace
}  // namespace lunvo::transport::wireguard
