/*
 * Runs the dispatcher against scripted connections that need no network. A test builds a Config
 * and a Metadata, and sniff feeds the chunks through a real BufferedConn into TCPSniff. The test
 * then looks at the metadata, the failure count and the script, which records the reads and
 * whether the connection was closed. The UDP test compares the returned sender with the one passed
 * in, and the last test covers the domain name syntax.
 */
#include "component/sniffer/dispatcher.h"

#include <deque>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/sniffer/hello_builder_test_util.h"
#include "component/sniffer/quic.h"
#include "log/log.h"

namespace lunvo::component::sniffer {
namespace {

using constant::Metadata;

// A connection that hands out scripted chunks, then fails every read with `then`.
struct ConnScript {
  std::deque<std::vector<std::byte>> chunks;
  // The default plays a silent peer: the dispatcher sees a network error, without the test waiting
  // for a real time-out.
  Error then = errors::DeadlineExceeded();
  // Zero proves that the dispatcher decided without touching the connection.
  int reads = 0;
  bool closed = false;
};

// The script is shared with the test, so its state can still be read after the connection is
// destroyed.
class ScriptedConn final : public common::base::testing::InertConn<> {
public:
  explicit ScriptedConn(std::shared_ptr<ConnScript> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    ++s_->reads;
    if (s_->chunks.empty()) co_return Fail(s_->then);
    auto& c = s_->chunks.front();
    // One call serves at most one chunk, and what does not fit stays in front for the next call.
    // This lets a test split a record at a chosen byte.
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(n));
    if (c.empty()) s_->chunks.pop_front();
    co_return n;
  }
  Result<void> Close() override {
    s_->closed = true;
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }

private:
  std::shared_ptr<ConnScript> s_;
};

std::vector<std::byte> asBytes(const std::vector<uint8_t>& v) {
  auto b = std::as_bytes(std::span(v));
  return {b.begin(), b.end()};
}
std::vector<std::byte> asBytes(const std::string& v) {
  auto b = std::as_bytes(std::span(v));
  return {b.begin(), b.end()};
}

class Names final : public constant::DomainMatcher {
public:
  explicit Names(std::set<std::string, std::less<>> n) : n_(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return n_.contains(d); }

private:
  std::set<std::string, std::less<>> n_;
};

class Ips final : public constant::IpMatcher {
public:
  explicit Ips(std::vector<IpAddr> ips) : ips_(std::move(ips)) {}
  bool MatchIp(const IpAddr& ip) const override {
    return std::find(ips_.begin(), ips_.end(), ip) != ips_.end();
  }

private:
  std::vector<IpAddr> ips_;
};

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// The source is fixed, so the skip-source row can name it. An empty dst leaves DstIP unset.
Metadata meta(std::string host, std::string dst, uint16_t port) {
  Metadata m;
  m.Host = std::move(host);
  if (!dst.empty()) m.DstIP = ip(dst);
  m.DstPort = port;
  m.SrcIP = ip("192.168.1.2");
  m.SrcPort = 50000;
  return m;
}

struct Sniffed {
  bool applied;
  std::shared_ptr<ConnScript> script;
};

// The connection ends with this call, while the metadata is changed in place and the script is
// handed back for checks.
Sniffed sniff(Dispatcher& d, Metadata& m, std::vector<std::vector<std::byte>> chunks,
              Error then = errors::DeadlineExceeded()) {
  auto script = std::make_shared<ConnScript>();
  for (auto& c : chunks) script->chunks.push_back(std::move(c));
  script->then = then;
  auto conn = common::net::NewBufferedConn(std::make_unique<ScriptedConn>(script));
  bool applied = RunSync(DefaultRuntime().executor(), d.TCPSniff(*conn, m));
  return {applied, script};
}

std::vector<std::byte> tlsHello(const std::string& sni, size_t padding = 0) {
  return asBytes(testutil::BuildTlsRecord({.sni = sni, .paddingExt = padding}));
}

DispatcherPtr make(Config c) {
  c.Enable = true;
  auto [d, err] = NewDispatcher(c);
  EXPECT_FALSE(err) << err.message();
  return d;
}

// ParsePureIp is on, so a metadata without a host qualifies for sniffing. The empty port list
// selects the TLS default, which takes 443 and not 8443.
Config tlsOverride() {
  Config c;
  c.Sniffers[SnifferType::TLS] = {.OverrideDest = true, .Ports = {}};
  c.ParsePureIp = true;
  return c;
}

// Which connections are looked at, in the order the checks apply.
TEST(SniffDispatcher, WhatIsSniffed) {
  struct Row {
    const char* name;
    Config config;
    Metadata m;
    bool wantApplied;
    std::string wantHost;
    int wantReads;  // 0: the connection was never read
  };
  // The helpers take and return their argument by value, so they can be nested in a row without
  // changing a shared Config.
  auto force = [](Config c) {
    c.ForceDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"forced.example"})};
    return c;
  };
  auto noPure = [](Config c) {
    c.ParsePureIp = false;
    return c;
  };
  auto skipDst = [](Config c) {
    c.SkipDstAddress = {std::make_shared<Ips>(std::vector<IpAddr>{ip("10.0.0.1")})};
    return c;
  };
  auto skipSrc = [](Config c) {
    c.SkipSrcAddress = {std::make_shared<Ips>(std::vector<IpAddr>{ip("192.168.1.2")})};
    return c;
  };
  auto mapping = [](Metadata m) {
    m.DNSMode = constant::DNSMode::Mapping;
    return m;
  };
  auto forceMapping = [](Config c) {
    c.ForceDnsMapping = true;
    return c;
  };
  // Each row gets the same valid hello, so a row that expects no change can fail to apply only
  // because of its rules. An applied row needs one read: the whole hello enters the buffer on the
  // first peek, and the second peek finds it there.
  const std::vector<Row> rows = {
      {"host_known_not_forced", tlsOverride(), meta("known.example", "10.0.0.1", 443), false,
       "known.example", 0},
      {"bare_ip_pure_off", noPure(tlsOverride()), meta("", "10.0.0.1", 443), false, "", 0},
      {"bare_ip_pure_on", tlsOverride(), meta("", "10.0.0.1", 443), true, "sni.example", 1},
      {"forced_host", force(noPure(tlsOverride())), meta("forced.example", "10.0.0.1", 443), true,
       "sni.example", 1},
      {"skip_dst_beats_force", skipDst(force(tlsOverride())), meta("forced.example", "10.0.0.1", 443),
       false, "forced.example", 0},
      {"skip_src", skipSrc(tlsOverride()), meta("", "10.0.0.1", 443), false, "", 0},
      {"mapping_forced", forceMapping(noPure(tlsOverride())), mapping(meta("m.example", "10.0.0.1", 443)),
       true, "sni.example", 1},
      {"mapping_not_forced", noPure(tlsOverride()), mapping(meta("m.example", "10.0.0.1", 443)), false,
       "m.example", 0},
      {"tls_default_port_only", tlsOverride(), meta("", "10.0.0.1", 8443), false, "", 0},
  };
  // The row is copied because sniffing rewrites its metadata. Each row also gets its own
  // dispatcher, so no failure count carries over.
  for (auto r : rows) {
    auto d = make(r.config);
    auto s = sniff(*d, r.m, {tlsHello("sni.example")});
    EXPECT_EQ(s.applied, r.wantApplied) << r.name;
    EXPECT_EQ(r.m.Host, r.wantHost) << r.name;
    EXPECT_EQ(s.script->reads, r.wantReads) << r.name;
  }
}

TEST(SniffDispatcher, OverrideAndRecordOnly) {
  auto d = make(tlsOverride());
  auto m = meta("", "10.0.0.1", 443);
  // Starts from a mode other than Normal, so that the reset can be seen.
  m.DNSMode = constant::DNSMode::FakeIP;
  ASSERT_TRUE(sniff(*d, m, {tlsHello("sni.example")}).applied);
  EXPECT_EQ(m.Host, "sni.example");
  EXPECT_EQ(m.SniffHost, "sni.example");
  EXPECT_FALSE(m.DstIP.IsValid()) << "resolved again from the new host";
  EXPECT_EQ(m.DNSMode, constant::DNSMode::Normal);

  Config c = tlsOverride();
  c.Sniffers[SnifferType::TLS].OverrideDest = false;
  auto keep = make(c);
  auto k = meta("", "10.0.0.1", 443);
  k.DNSMode = constant::DNSMode::FakeIP;
  ASSERT_TRUE(sniff(*keep, k, {tlsHello("sni.example")}).applied);
  EXPECT_EQ(k.SniffHost, "sni.example");
  EXPECT_EQ(k.Host, "");
  // Without the override the address must survive, as the connection still goes there.
  EXPECT_EQ(k.DstIP, ip("10.0.0.1"));
  EXPECT_EQ(k.DNSMode, constant::DNSMode::Normal);
}

// Names the dispatcher refuses; an IP-literal name lets the next sniffer try.
TEST(SniffDispatcher, RefusedNames) {
  std::ostringstream out;
  log::ScopedOutput capture(out, std::chrono::seconds(0));
  auto prevLevel = log::Level();
  // The "Skip sni" line is logged at debug level and would otherwise be missing from the captured
  // text.
  log::SetLevel(log::LogLevel::Debug);
  // The first two break the name syntax, with a trailing "-" and a space. The third is well formed
  // and is refused by SkipDomain alone.
  for (const std::string bad : {"bad-", "with space.example", "skipped.example"}) {
    Config c = tlsOverride();
    c.SkipDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"skipped.example"})};
    auto d = make(c);
    auto m = meta("", "10.0.0.1", 443);
    EXPECT_FALSE(sniff(*d, m, {tlsHello(bad)}).applied) << bad;
    EXPECT_EQ(m.Host, "") << bad;
    EXPECT_EQ(m.SniffHost, "") << bad;
    // Shows that the name was really sniffed and then refused; the untouched metadata alone would
    // look the same if sniffing had failed.
    EXPECT_NE(out.str().find("[Sniffer] Skip sni[" + bad + "]"), std::string::npos) << out.str();
  }
  log::SetLevel(prevLevel);

  // TLS gives an address; HTTP on the same port is tried next.
  Config c = tlsOverride();
  // The explicit range makes HTTP eligible on 443 beside TLS.
  c.Sniffers[SnifferType::HTTP] = {.OverrideDest = true, .Ports = {common::utils::Range<uint16_t>(443, 443)}};
  auto d = make(c);
  auto m = meta("", "10.0.0.1", 443);
  auto s = sniff(*d, m, {tlsHello("1.2.3.4")});
  // HTTP then gets the bytes of a TLS hello, finds no name in them, and the whole attempt fails.
  EXPECT_FALSE(s.applied);
  EXPECT_EQ(m.Host, "");
}

// Six failures make the seventh connection skip at once; 600 s without failures or a success
// in between start the count again. Forced hosts are sniffed and not counted.
TEST(SniffDispatcher, FailureCache) {
  auto clock = std::make_shared<FakeClock>();
  // The fake clock must be in place while the cache is used, since the test moves it past the
  // entry's age.
  ScopedClock scoped(clock);
  auto d = make(tlsOverride());
  const AddrPort key(ip("10.0.0.1"), 443);
  // Some bytes do arrive, so the first peek succeeds and sniffDomain records nothing itself. The
  // one count per connection comes from TCPSniff.
  auto garbage = [] { return std::vector<std::vector<std::byte>>{asBytes(std::string("garbage!"))}; };
  for (int i = 1; i <= 6; ++i) {
    auto m = meta("", "10.0.0.1", 443);
    EXPECT_FALSE(sniff(*d, m, garbage(), errors::EOF_()).applied);
    EXPECT_EQ(d->FailureCount(key), i);
  }
  auto seventh = meta("", "10.0.0.1", 443);
  // This hello would succeed if it were read, so a refusal can come only from the failure count of
  // 6, which is above the limit of 5.
  auto s7 = sniff(*d, seventh, {tlsHello("sni.example")});
  EXPECT_FALSE(s7.applied);
  EXPECT_EQ(s7.script->reads, 0) << "skipped without reading";

  // One second more than the 600 s age of an entry.
  clock->Advance(std::chrono::seconds(601));
  auto later = meta("", "10.0.0.1", 443);
  EXPECT_TRUE(sniff(*d, later, {tlsHello("sni.example")}).applied);
  EXPECT_EQ(d->FailureCount(key), 0);

  for (int i = 0; i < 3; ++i) {
    auto m = meta("", "10.0.0.1", 443);
    sniff(*d, m, garbage(), errors::EOF_());
  }
  EXPECT_EQ(d->FailureCount(key), 3);
  auto ok = meta("", "10.0.0.1", 443);
  EXPECT_TRUE(sniff(*d, ok, {tlsHello("sni.example")}).applied);
  EXPECT_EQ(d->FailureCount(key), 0) << "a success deletes the entry";

  // Forced: sniffed despite six failures, its own failures not counted.
  Config fc = tlsOverride();
  fc.ForceDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"forced.example"})};
  auto f = make(fc);
  for (int i = 0; i < 6; ++i) {
    // These connections have no host, so they are not forced and do count. The forced ones below
    // share their address and port, and so the same entry.
    auto m = meta("", "10.0.0.1", 443);
    sniff(*f, m, garbage(), errors::EOF_());
  }
  ASSERT_EQ(f->FailureCount(key), 6);
  auto forcedFail = meta("forced.example", "10.0.0.1", 443);
  auto sf = sniff(*f, forcedFail, garbage(), errors::EOF_());
  EXPECT_GT(sf.script->reads, 0);
  // Still 6 proves little by itself, as the count stops there; the reads above show that the cache
  // was bypassed.
  EXPECT_EQ(f->FailureCount(key), 6);
  auto forcedOk = meta("forced.example", "10.0.0.1", 443);
  EXPECT_TRUE(sniff(*f, forcedOk, {tlsHello("sni.example")}).applied);
}

// Nothing sent: the connection is closed and the failure counted twice for a connection that
// is not forced, once for a forced one.
TEST(SniffDispatcher, NoDataClosesAndCounts) {
  auto d = make(tlsOverride());
  const AddrPort key(ip("10.0.0.1"), 443);
  auto m = meta("", "10.0.0.1", 443);
  auto s = sniff(*d, m, {});
  EXPECT_FALSE(s.applied);
  EXPECT_TRUE(s.script->closed);
  // The first count comes from sniffDomain, which sees the time-out as a network error, and the
  // second from TCPSniff when the whole attempt fails.
  EXPECT_EQ(d->FailureCount(key), 2);

  Config fc = tlsOverride();
  fc.ForceDomain = {std::make_shared<Names>(std::set<std::string, std::less<>>{"forced.example"})};
  auto f = make(fc);
  auto fm = meta("forced.example", "10.0.0.1", 443);
  auto fs = sniff(*f, fm, {});
  EXPECT_TRUE(fs.script->closed);
  // TCPSniff does not count forced hosts, which leaves the one from sniffDomain.
  EXPECT_EQ(f->FailureCount(key), 1);

  // A clean end of stream is not a network error: no close, counted once.
  auto e = make(tlsOverride());
  auto em = meta("", "10.0.0.1", 443);
  auto es = sniff(*e, em, {}, errors::EOF_());
  EXPECT_FALSE(es.script->closed);
  EXPECT_EQ(e->FailureCount(key), 1);
}

// A record split over reads is completed by the exact peek the parser asks for; one longer than
// the read-ahead buffer cannot be.
TEST(SniffDispatcher, LongRecords) {
  auto d = make(tlsOverride());
  auto hello = tlsHello("long.example", 2000);
  // The first read gives 100 bytes of a record of more than 2000. The parser asks for the full
  // length, and the second peek fetches the rest.
  std::vector<std::byte> a(hello.begin(), hello.begin() + 100), b(hello.begin() + 100, hello.end());
  auto m = meta("", "10.0.0.1", 443);
  EXPECT_TRUE(sniff(*d, m, {a, b}).applied);
  EXPECT_EQ(m.Host, "long.example");

  auto tooLong = tlsHello("long.example", 4200);
  // Guards the premise: the record has to be longer than the 4096-byte buffer, or the case would
  // test nothing new.
  ASSERT_GT(tooLong.size(), 4096u);
  auto lm = meta("", "10.0.0.1", 443);
  EXPECT_FALSE(sniff(*d, lm, {tooLong}).applied);
  EXPECT_EQ(lm.Host, "");
}

TEST(SniffDispatcher, UnsupportedTypeDisablesSniffing) {
  Config c = tlsOverride();
  c.Enable = true;
  // A value outside the enumeration, which NewSniffer answers with its error. The TLS entry in the
  // same configuration is valid, yet it must not survive in the returned dispatcher.
  c.Sniffers[static_cast<SnifferType>(7)] = {};
  auto [d, err] = NewDispatcher(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported sniffer");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enable());
  auto m = meta("", "10.0.0.1", 443);
  EXPECT_FALSE(sniff(*d, m, {tlsHello("sni.example")}).applied);
}

// Does nothing; the test needs it just as an object whose identity can be compared.
class NullSender final : public constant::PacketSender {
public:
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override {}
  Task<Result<void>> DoSniff(Metadata&) override { co_return Result<void>{}; }
  void Process(constant::PacketConnPtr&&, constant::WriteBackProxyPtr) override {}
  IpAddr RestoreReadFrom(const IpAddr& a) const override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

class MetaPacket final : public constant::PacketAdapter {
public:
  explicit MetaPacket(constant::MetadataPtr m) : m_(std::move(m)) {}
  // Empty is enough, because UDPSniff hands the flow to the QUIC wrapper without reading the first
  // packet's data.
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  Addr LocalAddr() const override { return {}; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override {
    co_return b.size();
  }
  constant::MetadataPtr Metadata() const override { return m_; }
  const std::string& Key() const override { return key_; }

private:
  constant::MetadataPtr m_;
  std::string key_ = "k";
};

TEST(SniffDispatcher, UDPWrapsOnlyMatchingFlows) {
  Config c;
  c.Sniffers[SnifferType::QUIC] = {.OverrideDest = true, .Ports = {}};
  c.ParsePureIp = true;
  auto d = make(c);
  auto sender = std::make_shared<NullSender>();
  auto quicFlow = std::make_shared<Metadata>(meta("", "10.0.0.1", 443));
  quicFlow->NetWork = constant::NetWork::UDP;
  auto wrapped = d->UDPSniff(std::make_shared<MetaPacket>(quicFlow), sender);
  // A different pointer means that the flow was wrapped. The two flows below must get the very
  // same sender back, one for its port and one because its host is already known.
  EXPECT_NE(wrapped, sender);
  EXPECT_NE(std::dynamic_pointer_cast<QuicPacketSender>(wrapped), nullptr);

  auto otherPort = std::make_shared<Metadata>(meta("", "10.0.0.1", 8443));
  EXPECT_EQ(d->UDPSniff(std::make_shared<MetaPacket>(otherPort), sender), sender);
  auto known = std::make_shared<Metadata>(meta("known.example", "10.0.0.1", 443));
  EXPECT_EQ(d->UDPSniff(std::make_shared<MetaPacket>(known), sender), sender);
}

// The accepted names include one with a single letter among digits. The refused ones include a
// port suffix and non-ASCII UTF-8 bytes, as only ASCII letters, digits, "-", "_" and "." may
// appear.
TEST(IsDomainName, Table) {
  for (const char* ok : {"example.com", "a", "a-b.c_d", "example.com.", "xn--bcher-kva.example",
                         "1.2.3.a"}) {
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "bad-", "-bad.example", "a-.example", "with space.example",
                          "a..b", "1.2.3.4", "123", "a.b:80", "ex\xC3\xA9.com"}) {
    EXPECT_FALSE(IsDomainName(bad)) << bad;
  }
  // 63 is the longest label allowed and 64 the first that is too long.
  EXPECT_TRUE(IsDomainName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(IsDomainName(std::string(64, 'a') + ".com"));
  std::string long253;
  while (long253.size() < 253) long253 += "abcdefgh.";
  // The 9-character blocks overshoot to 29 * 9 = 261 and are cut to 253. Position 253 is the first
  // letter of a block, so the name does not end in a dot; the next line keeps that true if the
  // block changes.
  long253.resize(253);
  if (long253.back() == '.') long253.back() = 'x';
  EXPECT_TRUE(IsDomainName(long253));
  // Both names have 254 characters. That length is allowed only when the last one is the trailing
  // dot, which does not count towards the 253.
  EXPECT_FALSE(IsDomainName(long253 + "x"));
  EXPECT_TRUE(IsDomainName(long253 + "."));
}

}  // namespace
}  // namespace lunvo::component::sniffer
