/*
 * Runs DNSDialer's stream dial against a real loopback listener, once per table row, and checks
 * which adapter dialled, whether the connection was listed and that the totals stayed at zero.
 * Tunnel state and traffic manager are process-wide, so each run installs its own and takes the
 * manager out again before it ends.
 */
#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "adapter/outbound/base.h"
#include "tunnel/fakes_test.h"

namespace lunvo::tunnel {
namespace {

using namespace testfakes;
using namespace std::chrono_literals;
using constant::AdapterType;

// An outbound that connects every dial to the loopback listener, so bytes really move.
std::shared_ptr<ScriptedAdapter> loopbackAdapter(std::string name, uint16_t port) {
  return std::make_shared<ScriptedAdapter>(
      name, AdapterType::Socks5,
      [port](Context ctx, constant::MetadataPtr, ScriptedAdapter& self) -> Task<Result<constant::ConnPtr>> {
        // The requested destination is ignored and the listener dialled instead, so a row can tell
        // the adapters apart by their dial counts alone.
        auto c = co_await component::dialer::DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
        if (!c) co_return std::unexpected(c.error());
        co_return adapter::outbound::NewConn(std::move(*c), self);
      });
}

struct DialCase {
  const char* name;
  const char* proxy_name;
  TunnelMode mode;
  const char* network;
  const char* via;          // the adapter that must have dialled; nullptr: a direct dial
  const char* want_error;   // nullptr: the dial succeeds
  bool listed;              // the connection appears in the connection list
};

class DNSDialerTable : public ::testing::TestWithParam<DialCase> {};

TEST_P(DNSDialerTable, Routes) {
  const auto& c = GetParam();
  asio::io_context& io = DefaultRuntime().io();
  // Port 0 lets the system pick a free one, which is read back for the adapters and the target.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  auto global = loopbackAdapter("G", port);
  auto named = loopbackAdapter("A", port);
  auto noUdp = proxyOf(loopbackAdapter("NoUDP", port));
  noUdp->udp = false;
  // The single rule always picks A while GLOBAL leads to G, so "RULES" gives a different adapter
  // in each mode.
  ScopedTunnel scoped({{"GLOBAL", proxyOf(global)}, {"A", proxyOf(named)}, {"NoUDP", noUdp}}, {always("A")});
  SetMode(c.mode);
  statistic::Manager m;
  // A fresh manager sees only this row's connection, which makes exact counts possible.
  SetTrafficManagerForTest(&m);

  DNSDialer d(nullptr, nullptr, c.proxy_name);
  // TCP rows aim at the listener itself, so direct dials arrive there too. The UDP row is refused
  // before any packet is sent, so its port does not matter.
  const std::string target = std::string(c.network).starts_with("udp") ? "127.0.0.1:53" : "127.0.0.1:" + std::to_string(port);
  auto conn = RunSync(DefaultRuntime().executor(), d.DialContext(Context{}, c.network, target));
  if (c.want_error) {
    // Unhooked before the assertions, since a failing ASSERT returns at once and would leave a
    // pointer to the dead local manager behind.
    SetTrafficManagerForTest(nullptr);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find(c.want_error), std::string::npos) << conn.error().message();
    EXPECT_EQ(global->Dials() + named->Dials(), 0u);
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  asio::ip::tcp::socket peer(io);
  // Accepting after the dial does not deadlock: the system completes the handshake from the listen
  // queue.
  acc.accept(peer);
  auto w = RunSync(DefaultRuntime().executor(), (*conn)->Write(common::base::testing::bytes("hello")));
  ASSERT_TRUE(w);
  std::array<char, 5> got{};
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 5), "hello");
  EXPECT_EQ(global->Dials(), std::string(c.via ? c.via : "") == "G" ? 1u : 0u);
  EXPECT_EQ(named->Dials(), std::string(c.via ? c.via : "") == "A" ? 1u : 0u);
  if (c.via && std::string(c.via) == "A" && std::string(c.proxy_name) == "A") {
    EXPECT_EQ(named->dialed.front()->SpecialProxy, "A");
  }
  if (c.via) {
    EXPECT_EQ(named->Dials() + global->Dials(), 1u);
  }
  // Taken while the connection is still open, as the list shows live connections.
  const auto snap = m.GetSnapshot();
  EXPECT_EQ(snap.Connections.size(), c.listed ? 1u : 0u);
  if (c.listed) {
    EXPECT_EQ(snap.Connections[0]->Metadata->Type, constant::Type::Inner);
  }
  // Five bytes have really been written by now, so zero is a result and not just an idle counter.
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0})) << "DNS traffic never moves the totals";
  // Dropped while m is still installed, so the tracker ends against a live manager.
  conn->reset();
  SetTrafficManagerForTest(nullptr);
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(DNSDialer, DNSDialerTable, ::testing::Values(
    DialCase{"rules_in_global_mode_use_global", "RULES", TunnelMode::Global, "tcp", "G", nullptr, true},
    DialCase{"rules_in_rule_mode_follow_rules", "RULES", TunnelMode::Rule, "tcp", "A", nullptr, true},
    DialCase{"proxy_by_name", "A", TunnelMode::Rule, "tcp", "A", nullptr, true},
    DialCase{"direct", "", TunnelMode::Rule, "tcp", nullptr, nullptr, false},
    DialCase{"interface_name_binds_the_socket", "lo", TunnelMode::Rule, "tcp", nullptr, nullptr, false},
    DialCase{"unknown_interface_fails_to_bind", "nosuchif0", TunnelMode::Rule, "tcp", nullptr, "interface not found", false},
    DialCase{"udp_through_proxy_without_udp", "NoUDP", TunnelMode::Rule, "udp", nullptr,
             "proxy adapter [NoUDP] UDP is not supported", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::tunnel
