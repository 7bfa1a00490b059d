/*
 * Tests StreamTLSConn from two sides. Refused configurations run over CountingConn, which shows
 * that nothing was written before the error. Handshakes run over loopback TCP against an OpenSSL
 * server that the StreamTLSConnServer fixture starts with a freshly made certificate, and
 * table-driven cases vary the pin, the verification switch and the fingerprint name.
 */
#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/ca/fingerprint.h"
#include "component/tls/client_fingerprint.h"
#include "component/tlsclient/conn.h"
#include "component/tls/tls_testing.h"

namespace lunvo::transport::vmess {
namespace {

using namespace common::base::testing;
namespace tlstest = component::tls::tlstest;

// Counts what is written to it: REALITY refusals must send nothing.
class CountingConn final : public InertConn<> {
public:
  // The counter belongs to the test, because the connection is moved into StreamTLSConn and cannot
  // be asked afterwards. It must outlive the connection.
  explicit CountingConn(int* writes) : writes_(writes) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    ++*writes_;
    co_return b.size();
  }

private:
  int* writes_;
};

TEST(StreamTLSConn, RealityNeedsAFingerprintAndSendsNothing) {
  Runtime rt{1};
  // Unset, switched off and unknown: each must end in the same refusal.
  for (const char* fp : {"", "none", "no-such-browser"}) {
    SCOPED_TRACE(fp);
    int writes = 0;
    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.ClientFingerprint = fp;
    // An empty config is enough, as the fingerprint is looked up before the REALITY settings are
    // used.
    cfg.Reality = std::make_shared<RealityConfig>();
    auto r = RunSync(rt.executor(), StreamTLSConn(Context::Background(), std::make_unique<CountingConn>(&writes), cfg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRealityNeedsFingerprint()));
    EXPECT_EQ(writes, 0);
  }
}

TEST(StreamTLSConn, BadPinFailsBeforeDialling) {
  Runtime rt{1};
  int writes = 0;
  TLSConfig cfg;
  cfg.Host = "example.com";
  // Not hexadecimal, so the pin must be rejected while the settings are converted, before the
  // connection is touched.
  cfg.FingerPrint = "zz";
  auto r = RunSync(rt.executor(), StreamTLSConn(Context::Background(), std::make_unique<CountingConn>(&writes), cfg));
  EXPECT_FALSE(r);
  EXPECT_EQ(writes, 0);
}

class StreamTLSConnServer : public testing::Test {
protected:
  void SetUp() override {
    pki_ = tlstest::MakePki();
    auto s = tlstest::OpenSslServer::Start({dir_.Write("leaf.pem", pki_.leaf.cert_pem), dir_.Write("key.pem", pki_.leaf.key_pem), "", ""});
    // A machine where the server cannot be started skips these tests instead of failing them.
    if (!s) GTEST_SKIP() << s.error().message();
    server_ = std::move(*s);
  }
  Result<NetConnPtr> handshake(const TLSConfig& cfg) {
    asio::ip::tcp::socket sock(rt_.io());
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
    if (ec) return std::unexpected(FromErrorCode(ec));
    // RunSync blocks until the handshake ends, which keeps the cfg reference valid for the
    // coroutine.
    return RunSync(rt_.executor(), StreamTLSConn(Context::Background(), std::make_unique<TcpConn>(std::move(sock)), cfg));
  }
  Runtime rt_{2};
  tlstest::TempDir dir_;
  tlstest::Pki pki_;
  // Declared last, so the server is destroyed before dir_, which holds the certificate and key
  // files it was started with.
  std::unique_ptr<tlstest::OpenSslServer> server_;
};

TEST_F(StreamTLSConnServer, PinAloneDecides) {
  // The server's root is not a trusted one, so with neither a pin nor skip_verify the handshake
  // must fail. A pin equal to the leaf's fingerprint is enough by itself. The wrong pin is 64 hex
  // digits, unlike the "zz" above, so it tests the comparison and not the parsing.
  struct Case {
    const char* name;
    std::string pin;
    bool skip_verify;
    bool ok;
  } cases[] = {
      {"UntrustedRootNoPin", "", false, false},
      {"PinnedLeaf", component::ca::CalculateFingerprint(pki_.leaf.der), false, true},
      {"WrongPin", std::string(64, 'a'), false, false},
      {"SkipVerify", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.FingerPrint = c.pin;
    cfg.SkipCertVerify = c.skip_verify;
    auto r = handshake(cfg);
    // error() may be read only when r holds no connection, hence the conditional. EXPECT rather
    // than ASSERT lets the remaining cases run.
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
  }
}

// A named (or engine-wide default) fingerprint takes our fingerprinting client, which must
// complete a real handshake and verify the server like the plain client does.
TEST_F(StreamTLSConnServer, FingerprintTakesTheFingerprintingClient) {
  struct Case {
    const char* name;
    std::string fingerprint, global;
    bool skip_verify;
    bool ok, fingerprinting;
  } cases[] = {
      {"Chrome", "chrome", "", true, true, true},
      {"Firefox", "firefox", "", true, true, true},
      {"Safari", "safari", "", true, true, true},
      {"Random", "random", "", true, true, true},
      {"DefaultIsChrome", "", "chrome", true, true, true},
      {"NoneOverridesDefault", "none", "chrome", true, true, false},
      {"UnknownNameIsPlain", "no-such-browser", "", true, true, false},
      {"ChromeStillVerifies", "chrome", "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every pass, even to empty; otherwise UnknownNameIsPlain would inherit "chrome" from
    // the case before it.
    component::tls::SetGlobalClientFingerprint(c.global);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = c.skip_verify;
    cfg.ClientFingerprint = c.fingerprint;
    auto r = handshake(cfg);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    // A refusal that was expected leaves no connection to inspect.
    if (!r) continue;
    EXPECT_EQ(FindInChain<component::tlsclient::UConn>(r->get()) != nullptr, c.fingerprinting);
    // The secured stream carries bytes both ways (s_server echoes nothing, so write only).
    auto w = RunSync(rt_.executor(), (*r)->Write(bytes("ping\n")));
    EXPECT_TRUE(w) << w.error().message();
  }
  // The default outlives this test, so it is emptied for those that run later in the process.
  component::tls::SetGlobalClientFingerprint("");
}

TEST(StreamTLSConn, RealityWithFingerprintIsNamedAndSendsNothing) {
  Runtime rt{1};
  int writes = 0;
  TLSConfig cfg;
  cfg.Host = "example.com";
  cfg.ClientFingerprint = "chrome";
  cfg.Reality = std::make_shared<RealityConfig>();
  auto r = RunSync(rt.executor(), StreamTLSConn(Context::Background(), std::make_unique<CountingConn>(&writes), cfg));
  ASSERT_FALSE(r);
  // This differs from the text of ErrRealityNeedsFingerprint, so the refusal must come from a
  // later step than the name check.
  EXPECT_EQ(r.error().message(), "REALITY is not available in this build");
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace lunvo::transport::vmess
