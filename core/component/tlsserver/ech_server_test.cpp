// The ECH front of the OpenSSL server over loopback, with keys loaded from an "ECH KEYS" PEM
// as an inbound loads them: our client with the right configuration is served on its inner
// name (by our server: the confirmation, the certificate, ALPN), a stale or unknown
// configuration is served on the outer name by OpenSSL with our configurations as
// retry_configs, hellos without ECH go to OpenSSL untouched, and a table of hand-made hellos
// with broken ECH parts gets the outer hello or the alert each earns.
#include <gtest/gtest.h>

#include <future>

#include "component/ca/key_pair_loader.h"
#include "component/ech/ech.h"
#include "component/tlsclient/crypto.h"
#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/peer_test_util.h"
#include "component/tlsserver/ech_server.h"
#include "component/tlsserver/ech_test_util.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient::testutil;
using testutil::EchKey;
using tlsclient::Bytes;
namespace hpke = common::crypto::hpke;

// The server's side of one connection. ok is set once the handshake succeeded, whatever ended the
// echo loop afterwards; error is filled only through Failed.
struct Saw {
  bool ok = false;
  std::string error;
  std::string server_name, protocol;
  bool accepted = false;
  static Saw Failed(std::string why) {
    Saw s;
    s.error = std::move(why);
    return s;
  }
};

// Accepts one connection, serves it through the ECH front and echoes what it reads.
Task<Saw> serveOnce(asio::ip::tcp::acceptor& acc, ECHServerPtr server) {
  co_await QuietCancellation();
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return Saw::Failed(ec.message());
  NetConnPtr raw = std::make_unique<TcpConn>(std::move(sock));
  (void)raw->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto served = co_await server->Handshake(std::move(raw));
  if (!served) co_return Saw::Failed(served.error().message());
  // Copied out before the echo starts, so the result does not depend on how the client leaves.
  Saw saw{true, "", served->server_name, served->protocol, served->ech_accepted};
  (void)served->conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::array<std::byte, 4096> buf;
  // Runs until a read or write fails, which is how the client's close or the deadline shows up
  // here.
  while (true) {
    auto n = co_await served->conn->Read(buf);
    if (!n) break;
    auto w = co_await served->conn->Write(std::span(buf.data(), *n));
    if (!w) break;
  }
  co_return saw;
}

// The client's side of one successful run: the bytes that came back and the connection state after
// the handshake.
struct ClientSaw {
  std::string echo;
  tls::ConnectionState state;
};

// Connects, completes the handshake, sends one line and reads it back. A failed handshake is
// returned with its error intact, because the retry test takes the retry configurations out of it.
Task<Result<ClientSaw>> echoThrough(uint16_t port, tlsclient::Config cfg, tlsclient::ClientHelloID id) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  tlsclient::UConn conn(std::make_unique<TcpConn>(std::move(s)), cfg, id);
  auto hs = co_await conn.Handshake();
  if (!hs) co_return Fail(hs.error());
  const std::string ping = "hidden behind the public name";
  if (auto w = co_await conn.Write(std::as_bytes(std::span(ping))); !w) co_return Fail(w.error());
  // echo is sized to the ping in advance, so the loop below knows how many bytes are still due.
  ClientSaw got{std::string(ping.size(), '\0'), conn.ConnectionState()};
  // The echo may arrive in pieces; each read continues at offset have and cannot run past the end
  // of the ping.
  for (size_t have = 0; have < got.echo.size();) {
    auto r = co_await conn.Read(std::as_writable_bytes(std::span(got.echo).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  (void)conn.Close();
  co_return got;
}

// Gives each test a fresh root, a leaf and an ECH server holding one key, and runs client and
// server over a real loopback socket.
class EchServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = tls::tlstest::Issue({.common_name = "Root", .is_ca = true, .dns_names = {}, .ip_addresses = {}});
    // The leaf names both the hidden and the public host, so the client can verify it on either
    // road. The certificate therefore cannot tell the roads apart; the tests look at server_name
    // and ECHAccepted for that.
    leaf = tls::tlstest::Issue({.common_name = "secret.example",
                                .dns_names = {"secret.example", "public.example"},
                                .ip_addresses = {},
                                .issuer = &root});
    // Only carries the getter that LoadECHKey installs, which is then passed to ECHServer::New.
    tls::Config keys;
    ASSERT_TRUE(ech::LoadECHKey(testutil::KeysPem({&served}), keys));
    auto getter = ca::NewTLSKeyPairLoader(leaf.cert_pem, leaf.key_pem);
    ASSERT_TRUE(getter) << getter.error().message();
    tls::ServerOptions opts;
    opts.Certificate = std::move(*getter);
    opts.ALPN = {"h2", "http/1.1"};
    opts.SessionIdContext = "ech-test";
    auto made = ECHServer::New(std::move(opts), keys.GetEncryptedClientHelloKeys);
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
  }

  // Serves one connection while run(port) plays the client; gives what the server saw.
  template <typename F>
  Saw serve(F&& run) {
    // Port 0 lets the system pick a free port. The acceptor is already listening before run
    // starts, so the client cannot connect too early.
    asio::ip::tcp::acceptor acc{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
    auto p = std::make_shared<std::promise<Saw>>();
    auto done = p->get_future();
    // An exception in the coroutine also fulfils the promise, so a throwing server gives a failed
    // Saw and does not leave the test waiting.
    asio::co_spawn(loop.io(), serveOnce(acc, server), [p](std::exception_ptr e, Saw s) {
      p->set_value(e ? Saw::Failed("threw") : std::move(s));
    });
    run(acc.local_endpoint().port());
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // serveOnce holds acc by reference; waiting for its result here keeps the acceptor alive until
    // the coroutine is done.
    return done.get();
  }

  // Asks for the hidden name and trusts only the test root. With nullopt the configuration list
  // stays unset and the client has no key to seal an inner hello with.
  tlsclient::Config client(std::optional<Bytes> list) const {
    tlsclient::Config cfg;
    cfg.ServerName = "secret.example";
    cfg.RootCAs = std::make_shared<tls::CertPool>(std::vector<std::string>{root.der});
    if (list) cfg.EncryptedClientHelloConfigList = *list;
    return cfg;
  }

  Loop loop;
  tls::tlstest::Issued root, leaf;
  // Id 7 is what the cases below refer to: unknown_config_id changes it to 8, and the hand-written
  // extension bodies carry 7. AEAD 2 is in neither suite pair, which other_suite relies on.
  EchKey served = testutil::NewEchKey(7, {{1, 1}, {1, 3}});
  ECHServerPtr server;
};

// Runs two browser shapes, since the inner hello is built from the template and its extension list
// differs between them.
TEST_F(EchServerTest, RightConfigurationServesTheInnerName) {
  for (const auto& id : {tlsclient::ClientHelloID{"Chrome", "133"}, tlsclient::ClientHelloID{"Firefox", "120"}}) {
    // Starts as a failure, so a client run that never assigned a result fails the assertion below.
    Result<ClientSaw> got = Fail("not run");
    const Saw saw = serve([&](uint16_t port) { got = loop.Run(echoThrough(port, client(testutil::ListOf({&served})), id)); });
    ASSERT_TRUE(got) << id.Client << ": " << got.error().message();
    EXPECT_EQ(got->echo, "hidden behind the public name");
    EXPECT_TRUE(got->state.ECHAccepted) << id.Client;
    ASSERT_FALSE(got->state.PeerCertificates.empty());
    EXPECT_EQ(got->state.PeerCertificates.front(), leaf.der) << "the configured certificate serves the inner name";
    EXPECT_EQ(got->state.NegotiatedProtocol, "h2");
    ASSERT_TRUE(saw.ok) << saw.error;
    EXPECT_TRUE(saw.accepted);
    EXPECT_EQ(saw.server_name, "secret.example");
    EXPECT_EQ(saw.protocol, "h2");
  }
}

// A configuration the server no longer holds (same id, other key) or never held (another id):
// OpenSSL serves the public name and sends our configuration to retry with; our client, having
// authenticated the outer handshake for the public name, reports the rejection with it.
TEST_F(EchServerTest, StaleConfigurationGetsRetryConfigs) {
  // Same id as the served key but another key pair: the id matches and decryption fails. The id 9
  // below matches nothing. Both must end on the same road.
  const EchKey rotated = testutil::NewEchKey(7);
  const EchKey unknown = testutil::NewEchKey(9);
  for (const EchKey* stale : {&rotated, &unknown}) {
    Result<ClientSaw> got = Fail("not run");
    const Saw saw =
        serve([&](uint16_t port) { got = loop.Run(echoThrough(port, client(testutil::ListOf({stale})), {"Chrome", "133"})); });
    ASSERT_FALSE(got);
    auto retry = tlsclient::ECHRetryConfigs(got.error());
    ASSERT_TRUE(retry) << got.error().message();
    // The list must be the server's current configuration, byte for byte, not an echo of the stale
    // one the client sent.
    EXPECT_EQ(*retry, testutil::ListOf({&served}));
    // The client gives up after rejecting, so the server may or may not have seen its handshake
    // finish. Its view is compared only when it did.
    if (saw.ok) {
      EXPECT_FALSE(saw.accepted);
      EXPECT_EQ(saw.server_name, "public.example");
    }
  }
}

// The two hellos reach OpenSSL by different branches: the plain one skips the ECH block because
// ech_sent is false, the GREASE one goes through OpenECH, which opens nothing.
TEST_F(EchServerTest, HellosWithoutECHGoToOpenSSL) {
  // A plain hello (no ECH at all) and a browser's GREASE ECH: both served on the real name.
  for (const auto& id : {tlsclient::ClientHelloID{}, tlsclient::ClientHelloID{"Chrome", "133"}}) {
    Result<ClientSaw> got = Fail("not run");
    const Saw saw = serve([&](uint16_t port) { got = loop.Run(echoThrough(port, client(std::nullopt), id)); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->state.ECHAccepted);
    EXPECT_EQ(got->state.PeerCertificates.front(), leaf.der);
    ASSERT_TRUE(saw.ok) << saw.error;
    EXPECT_FALSE(saw.accepted);
    EXPECT_EQ(saw.server_name, "secret.example");
  }
}

// New does not call the getter, so one that returns null is enough to reach the client-auth check.
// The second call passes an empty function, which is refused as missing keys.
TEST(EchServerNew, RefusesClientCertificatesAndMissingKeys) {
  tls::ServerOptions opts;
  opts.Auth = tls::ClientAuth::Request;
  auto made = ECHServer::New(opts, [](const tls::ClientHelloInfo&) -> Result<tls::EncryptedClientHelloKeys> { return nullptr; });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "client-auth is unavailable with ech-key");
  EXPECT_FALSE(ECHServer::New(tls::ServerOptions{}, nullptr));
}

// Hand-made hellos: an extension (code, body) list of the inner hello, encoded and sealed by
// the test itself so that each broken part can be what it is.
struct Ext {
  uint16_t code;
  Bytes body;
};

// Encodes the body as a one-byte length followed by two-byte codes: {0x0010} becomes 02 00 10, and
// an empty list becomes the single byte 00.
Ext outerRefs(std::vector<uint16_t> codes) {
  tlsclient::Writer w;
  const size_t l = w.Open(1);
  for (uint16_t c : codes) w.u16(c);
  w.Close(l);
  return {tlsclient::kExtECHOuterExtensions, w.take()};
}

// The extensions named by codes leave the list; one ech_outer_extensions naming them in the
// list's order (which the outer hello shares) stands where the first stood, as a client
// compresses.
void compress(std::vector<Ext>& exts, const std::vector<uint16_t>& codes) {
  const auto named = [&](const Ext& e) { return std::ranges::find(codes, e.code) != codes.end(); };
  std::vector<uint16_t> in_order;
  for (const auto& e : exts) {
    if (named(e)) in_order.push_back(e.code);
  }
  // Taken before the erase. Nothing in front of the first named extension is removed, so the index
  // still fits afterwards: [A, 0x000a, B, 0x0033] becomes [A, refs(0x000a, 0x0033), B].
  const auto at = std::ranges::find_if(exts, named) - exts.begin();
  std::erase_if(exts, named);
  exts.insert(exts.begin() + at, outerRefs(in_order));
}

// One way to break a hello, and what the client must see. When an edit is applied decides the
// result: inner_edit runs before sealing, so the payload still opens and the fault is found while
// decoding, while ext_edit runs after it and mostly stops the payload from opening.
struct MalformedCase {
  std::string name;
  std::function<void(std::vector<Ext>& inner, Bytes& padding)> inner_edit;  // null: a valid inner hello
  std::function<void(tlsclient::ECHOuterExt&)> ext_edit;                   // applied after sealing
  // Takes precedence over ext_edit, whose result is then not sent.
  std::optional<Bytes> raw_ext;  // replaces the whole outer ECH extension body
  bool tamper_aad = false;       // flips a byte of the outer random after sealing
  // Accepted is a ServerHello that confirms the inner hello, Outer one that does not, and Alert an
  // alert as the first record. The alert number below counts only for Alert.
  enum Outcome { Accepted, Outer, Alert } want;
  uint8_t alert = 0;
};

struct Crafted {
  Bytes outer;     // the ClientHello message to send
  // Empty when the inner hello does not decode; rawClient then has nothing to check a confirmation
  // against.
  Bytes inner;     // the inner hello the server must rebuild when it accepts
};

// Uses one built hello twice: first marshalled with the inner marker and encoded by hand, then
// changed into the outer hello around it. Extensions left alone in between have the same bodies in
// both, which is what makes references from inner to outer resolve.
Result<Crafted> craft(const EchKey& key, const MalformedCase& c) {
  auto tmpl = tlsclient::TemplateFor({"Chrome", "133"});
  if (!tmpl) return Fail(tmpl.error());
  auto st = tlsclient::BuildHello(*tmpl, "secret.example", {});
  if (!st) return Fail(st.error());
  tlsclient::ExtTemplate* ech = st->Find(tlsclient::kExtECH);
  if (!ech) return Fail("no ECH extension in the template");
  // The body is written by hand from here on: the one-byte inner marker now, the outer form
  // further down.
  ech->kind = tlsclient::ExtKind::Opaque;
  ech->body = {tlsclient::kECHInner};
  st->Marshal();
  // A copy, because st is marshalled again as the outer hello while the inner fields are still
  // needed.
  const Bytes inner_msg = st->raw;
  auto fields = tlsclient::ParseRawHello(inner_msg);
  if (!fields) return Fail(fields.error());
  std::vector<Ext> exts;
  for (const auto& [code, body] : fields->extensions) {
    if (code != 0x0015) exts.push_back({code, Bytes(body.begin(), body.end())});  // the padding extension is not encoded
  }
  compress(exts, {0x0033, 0x000a, 0x000d});
  Bytes padding(16, 0);
  // Runs after compress, so an edit sees the list as it will be sealed, with the reference
  // extension already in place.
  if (c.inner_edit) c.inner_edit(exts, padding);
  tlsclient::Writer enc;
  enc.u16(fields->legacy_version);
  enc.raw(fields->random);
  // The session id is encoded as empty; the decoder puts the outer hello's one back.
  enc.u8(0);
  const size_t sl = enc.Open(2);
  enc.raw(fields->cipher_suites);
  enc.Close(sl);
  const size_t cl = enc.Open(1);
  enc.raw(fields->compression);
  enc.Close(cl);
  const size_t el = enc.Open(2);
  for (const auto& e : exts) {
    enc.u16(e.code);
    const size_t bl = enc.Open(2);
    enc.raw(e.body);
    enc.Close(bl);
  }
  enc.Close(el);
  enc.raw(padding);
  const Bytes encoded = enc.take();

  auto target = tlsclient::ChooseECHConfig(testutil::ListOf({&key}));
  if (!target || !*target) return Fail("no target");
  const auto& t = **target;
  auto setup = hpke::SetupBaseS(t.suite, t.config.PublicKey, tlsclient::ECHInfo(t.config.Raw));
  if (!setup) return Fail(setup.error());
  // The payload starts as zeros at its final length, ciphertext plus tag. The additional data
  // covers the outer hello with a zeroed payload, so every length in it must be right before
  // sealing.
  tlsclient::ECHOuterExt ext{.kdf = t.kdf,
                             .aead = t.aead,
                             .config_id = t.config.ConfigID,
                             .enc = Bytes(setup->enc.begin(), setup->enc.end()),
                             .payload = Bytes(encoded.size() + hpke::kTagSize, 0)};
  // Differs from the inner random, which was encoded above, so the two hellos are not confused
  // when the confirmation is computed.
  st->random.assign(32, 0x5a);
  st->server_name = "public.example";
  ech = st->Find(tlsclient::kExtECH);
  ech->body = tlsclient::MarshalECHOuter(ext);
  st->Marshal();
  auto aad = tlsclient::ECHOuterAAD(st->raw);
  if (!aad) return Fail(aad.error());
  // Sealing comes after the outer name and random are set, since both are part of the additional
  // data; a later change to either makes the payload fail to open.
  auto sealed = setup->context.Seal(*aad, encoded);
  if (!sealed) return Fail(sealed.error());
  ext.payload = std::move(*sealed);
  if (c.ext_edit) c.ext_edit(ext);
  ech->body = c.raw_ext ? *c.raw_ext : tlsclient::MarshalECHOuter(ext);
  st->Marshal();
  Crafted out{st->raw, {}};
  // The message header takes bytes 0 to 3 and the version 4 and 5, so the random spans 6 to 37 and
  // index 10 is its fifth byte.
  if (c.tamper_aad) out.outer[10] ^= 1;  // inside the outer random
  // Decoded against the outer hello as sent, so this is the message an accepting server hashes. A
  // failure is expected for the broken cases and leaves inner empty.
  if (auto inner = tlsclient::DecodeClientHelloInner(encoded, out.outer)) out.inner = std::move(*inner);
  return out;
}

// What a raw client sees: the server's first record, decoded as an alert or a ServerHello
// whose random carries (or not) the confirmation for inner.
struct Reply {
  // Also the value set when the exchange itself failed, so outcome means something only while
  // error is empty.
  MalformedCase::Outcome outcome = MalformedCase::Outer;
  uint8_t alert = 0;
  std::string error;
};

Task<Reply> rawClient(uint16_t port, Crafted hello) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Reply{MalformedCase::Outer, 0, "connect: " + ec.message()};
  TcpConn conn(std::move(s));
  (void)conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Wraps the hello in a single handshake record with a two-byte length: 1800 bytes is 0x0708,
  // sent as 07 08.
  Bytes rec = {0x16, 0x03, 0x01, static_cast<uint8_t>(hello.outer.size() >> 8), static_cast<uint8_t>(hello.outer.size())};
  rec.insert(rec.end(), hello.outer.begin(), hello.outer.end());
  if (auto w = co_await conn.Write(std::as_bytes(std::span(rec))); !w) co_return Reply{MalformedCase::Outer, 0, w.error().message()};
  Bytes got;
  std::array<std::byte, 4096> buf;
  // Reads until the first record is complete. The first test guards got[3] and got[4]; a record
  // announcing 00 02 needs 7 bytes in all.
  while (got.size() < 5 || got.size() < 5 + (size_t{got[3]} << 8 | got[4])) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return Reply{MalformedCase::Outer, 0, "read: " + n.error().message()};
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
  }
  (void)conn.Close();
  const std::span<const uint8_t> body(got.data() + 5, size_t{got[3]} << 8 | got[4]);
  // An alert body is two bytes, level then description; the cases compare the description.
  if (got[0] == 0x15 && body.size() == 2) co_return Reply{MalformedCase::Alert, body[1], ""};
  if (got[0] != 0x16 || body.size() < 40 || body[0] != 2) co_return Reply{MalformedCase::Outer, 0, "not a server hello"};
  // The session id length follows the 4-byte header, 2-byte version and 32-byte random, so it is
  // at 38. With a 32-byte id the cipher suite is at 71 and 72, and the body needs 73 bytes.
  const size_t sid = body[38];
  if (body.size() < 41 + sid) co_return Reply{MalformedCase::Outer, 0, "short server hello"};
  const auto* suite = tlsclient::FindSuite(static_cast<uint16_t>(body[39 + sid] << 8 | body[40 + sid]));
  const size_t msg_len = 4 + (size_t{body[1]} << 16 | size_t{body[2]} << 8 | body[3]);
  // Without a known suite, a decoded inner hello or a complete ServerHello no confirmation can be
  // computed, so the default outcome, Outer, stands.
  if (!suite || hello.inner.empty() || msg_len > body.size()) co_return Reply{};
  const auto confirm = tlsclient::ECHServerHelloConfirmation(suite->md(), hello.inner, body.first(msg_len));
  // The confirmation replaces the last 8 bytes of the random: it begins at 6, so they begin at 6 +
  // 24 = 30.
  const bool accepted = std::equal(confirm.begin(), confirm.end(), body.begin() + 30);
  co_return Reply{accepted ? MalformedCase::Accepted : MalformedCase::Outer, 0, ""};
}

class EchMalformedTest : public EchServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(EchMalformedTest, OuterHelloOrAlert) {
  const MalformedCase& c = GetParam();
  auto hello = craft(served, c);
  ASSERT_TRUE(hello) << hello.error().message();
  Reply reply;
  const Saw saw = serve([&](uint16_t port) { reply = loop.Run(rawClient(port, *hello)); });
  // Has to come before the outcome check: a failed connect or read also carries Outer and would
  // pass for the expected result.
  ASSERT_TRUE(reply.error.empty()) << reply.error;
  EXPECT_EQ(reply.outcome, c.want);
  if (c.want == MalformedCase::Alert) {
    EXPECT_EQ(reply.alert, c.alert);
    // The server must report the failure to its caller too, not just send the alert. For the other
    // outcomes its view is not checked, since this client leaves after the first record.
    EXPECT_FALSE(saw.ok);
  }
}

using O = MalformedCase;
// Removes an extension from the inner hello only. It acts after compress, so it suits codes still
// inline, not those already turned into references.
const auto kDrop = [](uint16_t code) {
  return [code](std::vector<Ext>& exts, Bytes&) { std::erase_if(exts, [code](const Ext& e) { return e.code == code; }); };
};
// Rewrites the references of the valid ech_outer_extensions (given in the outer hello's order).
const auto kRefs = [](std::function<std::vector<uint16_t>(std::vector<uint16_t>)> edit) {
  return [edit](std::vector<Ext>& exts, Bytes&) {
    for (auto& e : exts) {
      if (e.code != tlsclient::kExtECHOuterExtensions) continue;
      std::vector<uint16_t> refs;
      // Skips the length byte at index 0 and reads pairs: 04 00 0a 00 33 gives 0x000a at i = 1 and
      // 0x0033 at i = 3.
      for (size_t i = 1; i + 1 < e.body.size(); i += 2) refs.push_back(static_cast<uint16_t>(e.body[i] << 8 | e.body[i + 1]));
      // Encoding again through outerRefs keeps the length prefix right, so these cases test the
      // references and not the framing.
      e = outerRefs(edit(std::move(refs)));
    }
  };
};
using Refs = std::vector<uint16_t>;

// Damage that only keeps the payload from opening expects Outer, as it looks like a stale key or
// GREASE. Structural errors expect 50 (decode_error) and well-formed but forbidden content 47
// (illegal_parameter). In enc_length_past_the_end the bytes read as type 0, KDF 1, AEAD 1, id 7,
// then a length of 0xffff with just two bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchMalformedTest,
    ::testing::Values(
        // The hand-made hello itself is sound: the server accepts it and confirms.
        O{"valid", nullptr, nullptr, std::nullopt, false, O::Accepted},
        O{"unknown_config_id", nullptr, [](tlsclient::ECHOuterExt& e) { e.config_id = 8; }, std::nullopt, false, O::Outer},
        O{"other_suite", nullptr, [](tlsclient::ECHOuterExt& e) { e.aead = 2; }, std::nullopt, false, O::Outer},
        O{"tampered_ciphertext", nullptr, [](tlsclient::ECHOuterExt& e) { e.payload[3] ^= 0x80; }, std::nullopt, false, O::Outer},
        O{"truncated_ciphertext", nullptr, [](tlsclient::ECHOuterExt& e) { e.payload.resize(10); }, std::nullopt, false, O::Outer},
        O{"tampered_enc", nullptr, [](tlsclient::ECHOuterExt& e) { e.enc[0] ^= 1; }, std::nullopt, false, O::Outer},
        O{"short_enc", nullptr, [](tlsclient::ECHOuterExt& e) { e.enc.resize(31); }, std::nullopt, false, O::Outer},
        O{"tampered_outer_hello", nullptr, nullptr, std::nullopt, true, O::Outer},
        O{"enc_length_past_the_end", nullptr, nullptr, Bytes{0, 0, 1, 0, 1, 7, 0xff, 0xff, 1, 2}, false, O::Alert, 50},
        O{"empty_payload", nullptr, nullptr, Bytes{0, 0, 1, 0, 1, 7, 0, 1, 9, 0, 0}, false, O::Alert, 50},
        O{"bytes_after_payload", nullptr, nullptr, Bytes{0, 0, 1, 0, 1, 7, 0, 1, 9, 0, 1, 5, 6}, false, O::Alert, 50},
        O{"empty_extension", nullptr, nullptr, Bytes{}, false, O::Alert, 50},
        O{"unknown_ech_type", nullptr, nullptr, Bytes{2}, false, O::Alert, 47},
        O{"inner_marker_in_outer_hello", nullptr, nullptr, Bytes{1}, false, O::Alert, 47},
        O{"outer_extensions_names_missing", kRefs([](Refs r) { r.push_back(0x4321); return r; }), nullptr, std::nullopt, false, O::Alert, 47},
        O{"outer_extensions_names_one_twice", kRefs([](Refs r) { return Refs{r[0], r[0]}; }), nullptr, std::nullopt, false, O::Alert, 47},
        O{"outer_extensions_out_of_order", kRefs([](Refs r) { std::ranges::reverse(r); return r; }), nullptr, std::nullopt, false, O::Alert, 47},
        O{"outer_extensions_names_ech", kRefs([](Refs) { return Refs{0xfe0d}; }), nullptr, std::nullopt, false, O::Alert, 47},
        O{"outer_extensions_empty", kRefs([](Refs) { return Refs{}; }), nullptr, std::nullopt, false, O::Alert, 50},
        O{"outer_extensions_twice",
          [](std::vector<Ext>& exts, Bytes&) { exts.push_back(outerRefs({0x0010})); }, nullptr, std::nullopt, false,
          O::Alert, 47},
        // Referenced and also present inline: the rebuilt hello would hold it twice.
        O{"outer_extension_duplicated_inline",
          [](std::vector<Ext>& exts, Bytes&) { exts.push_back({0x0033, Bytes{0, 0}}); }, nullptr, std::nullopt, false,
          O::Alert, 47},
        O{"nonzero_padding", [](std::vector<Ext>&, Bytes& pad) { pad.back() = 1; }, nullptr, std::nullopt, false, O::Alert, 47},
        O{"no_inner_marker", kDrop(tlsclient::kExtECH), nullptr, std::nullopt, false, O::Alert, 47},
        O{"inner_without_tls13", kDrop(0x002b), nullptr, std::nullopt, false, O::Alert, 47}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsserver
