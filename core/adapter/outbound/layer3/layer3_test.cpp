#include "adapter/outbound/layer3/layer3.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "common/dnsmsg/msg.h"
#include "dns/config.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound::layer3 {
namespace {

using namespace std::chrono_literals;
using component::netstack::Device;

Prefix prefix(std::string_view s) { return *Prefix::Parse(s); }

template <typename T>
T await(asio::any_io_executor ex, Task<T> t) {
  auto f = asio::co_spawn(ex, std::move(t), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

TEST(LocalPrefixes, FormsAndErrors) {
  auto bad4 = [](const std::string& t) { return Error::New("bad v4 " + t); };
  auto bad6 = [](const std::string& t) { return Error::New("bad v6 " + t); };
  struct Case {
    std::string_view ip, ipv6;
    std::vector<std::string> want;
    std::string err;
    bool v6 = false;
  } cases[] = {
      {"10.0.0.2", "", {"10.0.0.2/32"}, ""},
      {"", "fd00::2", {"fd00::2/128"}, "", true},
      {"10.0.0.2/24", "", {"10.0.0.2/24"}, ""},
      {"10.0.0.2", "fd00::2/64", {"10.0.0.2/32", "fd00::2/64"}, "", true},
      // Kept as parsed, and not counted as IPv6.
      {"", "::ffff:10.0.0.2", {"::ffff:10.0.0.2/128"}, ""},
      {"", "", {}, "missing local address"},
      {"10.0.0.300", "fd00::2", {}, "bad v4 10.0.0.300/32"},
      {"10.0.0.2", "fd00::zz", {}, "bad v6 fd00::zz/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " | " + std::string(c.ipv6));
    auto r = LocalPrefixes(c.ip, c.ipv6, bad4, bad6);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(HasIPv6(*r), c.v6);
  }
}

// An adapter on the frame whose tunnel is a second stack device, joined back to back; the far
// device answers TCP on port 80 (echo) and DNS on port 53 ("a.test" is 10.7.0.2, nothing else
// exists).
class FakeL3 final : public Layer3Adapter {
public:
  FakeL3() : Layer3Adapter(option()) {}
  static BaseOption option() {
    BaseOption o;
    o.Name = "l3";
    o.Addr = "peer:1";
    o.UDP = true;
    return o;
  }
  Task<Result<void>> Start(Context) override {
    ++starts;
    if (!startError.empty()) co_return Fail(startError);
    co_return Result<void>{};
  }
  std::atomic<int> starts{0};
  std::string startError;
};

Task<void> pump(component::netstack::DevicePtr from, component::netstack::DevicePtr to) {
  for (;;) {
    auto p = co_await from->ReadPacket();
    if (!p) co_return;
    to->WritePacket(*p);
  }
}

Task<void> echo(std::unique_ptr<Device::Listener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(
        ex,
        [](NetConnPtr c) -> Task<void> {
          std::array<std::byte, 4096> buf;
          for (;;) {
            auto r = co_await c->Read(buf);
            if (!r) break;
            if (!co_await c->Write(std::span(buf.data(), *r))) break;
          }
          (void)c->Close();
        }(std::move(*c)),
        asio::detached);
  }
}

Task<void> dnsServer(NetPacketConnPtr pc) {
  std::array<std::byte, 2048> buf;
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    auto q = dns::Unpack(std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first));
    if (!q || q->question.empty()) continue;
    dns::Msg reply;
    reply.SetReply(*q);
    if (q->question[0].name == "a.test." && q->question[0].qtype == 1) {
      reply.answer.push_back(dns::NewA("a.test.", 60, *IpAddr::Parse("10.7.0.2")));
    } else if (q->question[0].name != "a.test.") {
      reply.hdr.rcode = 3;  // no such name
    }
    auto wire = dns::Pack(reply);
    if (!wire) continue;
    (void)co_await pc->WriteTo(std::as_bytes(std::span(*wire)), r->second);
  }
}

class Layer3Frame : public testing::Test {
protected:
  void SetUp() override {
    SetOwnResolverBuilder([](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
                             bool ipv6) -> Result<component::resolver::ResolverPtr> {
      dns::Config cfg;
      for (const auto& s : servers) {
        if (s == "bad") return Fail("bad nameserver");
        dns::NameServer ns;
        ns.Net = "udp";
        ns.Addr = s;
        ns.ProxyAdapter = via;
        cfg.Main.push_back(std::move(ns));
      }
      cfg.IPv6 = ipv6;
      return component::resolver::ResolverPtr(dns::NewResolver(cfg).Main);
    });
    auto a = Device::New(rt.IoExecutors()[0], {prefix("10.7.0.1/32")}, 1420);
    auto b = Device::New(rt.IoExecutors()[1], {prefix("10.7.0.2/32")}, 1420);
    ASSERT_TRUE(a && b);
    near = *a;
    far = *b;
    ASSERT_TRUE(near->Start());
    ASSERT_TRUE(far->Start());
    asio::co_spawn(rt.IoExecutors()[2], pump(near, far), asio::detached);
    asio::co_spawn(rt.IoExecutors()[3], pump(far, near), asio::detached);
    auto l = await(rt.IoExecutors()[1], far->ListenTCP(80));
    ASSERT_TRUE(l);
    asio::co_spawn(rt.IoExecutors()[1], echo(std::move(*l)), asio::detached);
    auto d = await(rt.IoExecutors()[1], far->ListenPacket(*AddrPort::Parse("10.7.0.1:0"), 53));
    ASSERT_TRUE(d) << d.error().message();
    asio::co_spawn(rt.IoExecutors()[1], dnsServer(std::move(*d)), asio::detached);
    adapter = std::make_shared<FakeL3>();
    adapter->SetDevice(near);
  }
  void TearDown() override {
    if (adapter) (void)adapter->Close();
    if (far) far->Close();
    SetOwnResolverBuilder(nullptr);
  }

  static constant::MetadataPtr meta(constant::NetWork net, std::string host, std::string ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = net;
    m->Host = std::move(host);
    if (!ip.empty()) m->DstIP = *IpAddr::Parse(ip);
    m->DstPort = port;
    return m;
  }

  Result<std::string> roundTrip(constant::MetadataPtr m) {
    return await(rt.IoExecutors()[0], [](std::shared_ptr<FakeL3> a, constant::MetadataPtr m) -> Task<Result<std::string>> {
      auto c = co_await a->DialContext(Context::Background(), m);
      if (!c) co_return Fail(c.error());
      std::string msg = "ping";
      if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
      std::array<char, 16> buf{};
      auto r = co_await (*c)->Read(std::as_writable_bytes(std::span(buf)));
      if (!r) co_return Fail(r.error());
      co_return std::string(buf.data(), *r);
    }(adapter, std::move(m)));
  }

  Result<void> resolveUDP(constant::MetadataPtr m) {
    return await(rt.IoExecutors()[0], adapter->ResolveUDP(Context::Background(), std::move(m)));
  }

  Runtime rt{4};
  component::netstack::DevicePtr near, far;
  std::shared_ptr<FakeL3> adapter;
};

// An IP destination is dialled straight into the stack (an IPv4-mapped one unmapped), after the
// lazy start; the frame is always layer 3.
TEST_F(Layer3Frame, DialsByIpIntoTheStack) {
  for (std::string ip : {"10.7.0.2", "::ffff:10.7.0.2"}) {
    auto r = roundTrip(meta(constant::NetWork::TCP, "", ip, 80));
    ASSERT_TRUE(r) << ip << ": " << r.error().message();
    EXPECT_EQ(*r, "ping");
  }
  EXPECT_EQ(adapter->starts, 2);
  EXPECT_TRUE(adapter->IsL3Protocol(constant::Metadata{}));
}

// The start routine's error is what every dial and listen gives.
TEST_F(Layer3Frame, StartErrorIsReturnedUnchanged) {
  adapter->startError = "tunnel handshake failed";
  auto r = roundTrip(meta(constant::NetWork::TCP, "", "10.7.0.2", 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel handshake failed");
  auto p = await(rt.IoExecutors()[0],
                 adapter->ListenPacketContext(Context::Background(), meta(constant::NetWork::UDP, "", "10.7.0.2", 53)));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "tunnel handshake failed");
}

// The own resolver exists only with "remote-dns-resolve" on and a non-empty "dns" list; the
// builder's error is the constructor's.
TEST_F(Layer3Frame, OwnResolverOnlyWithRemoteDnsAndServers) {
  struct Case {
    bool remote;
    std::vector<std::string> dns;
    bool own;
    std::string err;
  } cases[] = {
      {false, {"10.7.0.2:53"}, false, ""},
      {true, {}, false, ""},
      {true, {"10.7.0.2:53"}, true, ""},
      {true, {"bad"}, false, "bad nameserver"},
  };
  for (const auto& c : cases) {
    auto r = adapter->SetOwnDNS(c.remote, c.dns, false);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(adapter->OwnResolver() != nullptr, c.own) << c.remote << " " << c.dns.size();
  }
  // Without the own resolver an IP destination stays, its host is not looked up.
  ASSERT_TRUE(adapter->SetOwnDNS(true, {}, false));
  auto m = meta(constant::NetWork::UDP, "a.test", "192.0.2.9", 53);
  ASSERT_TRUE(resolveUDP(m));
  EXPECT_EQ(m->DstIP.String(), "192.0.2.9");
}

// With the own resolver the host is resolved through the tunnel (only the far side's DNS server
// knows it) and replaces the IP the metadata carried; dials of a host go through the stack.
TEST_F(Layer3Frame, HostResolvedThroughTheTunnelReplacesTheIp) {
  ASSERT_TRUE(adapter->SetOwnDNS(true, {"10.7.0.2:53"}, false));
  auto m = meta(constant::NetWork::UDP, "a.test", "192.0.2.9", 53);
  auto r = resolveUDP(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(m->DstIP.String(), "10.7.0.2");

  auto got = roundTrip(meta(constant::NetWork::TCP, "a.test", "192.0.2.9", 80));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ping");

  auto missing = meta(constant::NetWork::UDP, "missing.test", "", 53);
  auto f = resolveUDP(missing);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("can't resolve ip: ")) << f.error().message();
  EXPECT_FALSE(missing->DstIP.IsValid());
}

// Neither IP nor host: ResolveUDP leaves the metadata as it is and the stack's listen decides
// (a socket on the stack's IPv4 address).
TEST_F(Layer3Frame, UdpWithNeitherIpNorHostGoesToTheStack) {
  ASSERT_TRUE(adapter->SetOwnDNS(true, {"10.7.0.2:53"}, false));
  auto m = meta(constant::NetWork::UDP, "", "", 0);
  ASSERT_TRUE(resolveUDP(m));
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_TRUE(m->Host.empty());
  auto p = await(rt.IoExecutors()[0], adapter->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(p) << p.error().message();
  // The engine's wrapper names the adapter; the stack's own address is under it.
  auto raw = (*p)->LocalAddr().Raw();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Ip().String(), "10.7.0.1");
  (void)(*p)->Close();
}

}  // namespace
}  // namespace lunvo::adapter::outbound::layer3
