/*
 * Tests the receiver with forged datagrams over loopback UDP and the whole lookup against a real
 * dnsmasq. The table test fills a socket with replies, starts receiveOffer on it and compares what
 * arrives on the queue. The namespace test runs this program twice: the parent builds the lab and
 * starts a child in the client namespace, and the child, recognised by an environment variable,
 * does the lookups.
 */
#include "component/dhcp/dhcp.h"

#include <gtest/gtest.h>

#include "common/sockopt/socket_dialer.h"
#include "component/dhcp/message.h"
#include "component/dhcp/netns_lab_test.h"

namespace lunvo::component::dhcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A server's reply of type t for xid naming servers (no name-server option when empty).
Bytes serverReply(uint32_t xid, MessageType t, const std::vector<std::array<uint8_t, 4>>& servers) {
  Bytes b(kFixedSize, 0);
  b[0] = kOpReply;
  b[1] = 1;
  b[2] = 6;
  // Network byte order: for 0x5eed1234 the shifts 24, 16, 8 and 0 put 5e, ed, 12 and 34 in bytes 4
  // to 7.
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  Bytes opts = {kOptionMessageType, 1, static_cast<uint8_t>(t)};
  if (!servers.empty()) {
    opts.push_back(kOptionDomainNameServer);
    opts.push_back(static_cast<uint8_t>(4 * servers.size()));
    for (const auto& s : servers) opts.insert(opts.end(), s.begin(), s.end());
  }
  opts.push_back(kOptionEnd);
  b.reserve(b.size() + opts.size());
  for (uint8_t x : opts) b.push_back(x);
  return b;
}

constexpr uint32_t kXid = 0x5eed1234;

struct OfferCase {
  std::string_view name;
  std::vector<Bytes> datagrams;
  std::optional<std::vector<std::string>> want;  // nullopt: the queue gets "nothing found"
};

class ReceiveOfferTest : public ::testing::TestWithParam<OfferCase> {
protected:
  Runtime rt{2};
};

// Waits for one queue item. A queued nullopt passes through unchanged, while a closed queue
// becomes an empty list, which no row of the table wants, so the two can't be confused.
Task<std::optional<std::vector<IpAddr>>> takeOne(std::shared_ptr<OfferQueue> q) {
  auto [ec, v] = co_await q->async_receive(use_result);
  if (ec) co_return std::vector<IpAddr>{};  // a closed queue is a fault the test reports
  co_return std::move(v);
}

TEST_P(ReceiveOfferTest, MatchesTable) {
  const OfferCase& c = GetParam();
  common::sockopt::ListenConfig lc;
  auto rx = lc.ListenPacketOn(rt.executor(), Context{}, "udp4", "127.0.0.1:0");
  auto tx = lc.ListenPacketOn(rt.executor(), Context{}, "udp4", "127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  // Read before conn takes over the socket below, since *rx is empty after the move.
  const Addr to = (*rx)->LocalAddr();
  // The socket is already bound, so the kernel holds these datagrams, in table order, until
  // receiveOffer starts reading.
  for (const auto& d : c.datagrams) {
    auto w = RunSync(rt.executor(), (*tx)->WriteTo({reinterpret_cast<const std::byte*>(d.data()), d.size()}, to));
    ASSERT_TRUE(w) << w.error().message();
  }
  std::shared_ptr<NetPacketConn> conn(std::move(*rx));
  auto queue = std::make_shared<OfferQueue>(rt.executor(), 1);
  asio::co_spawn(rt.executor(), receiveOffer(conn, queue, kXid), logOnError);
  // With nothing sent, closing the socket is what ends the wait. The pause makes it likely that
  // the receiver is already reading by then.
  if (c.datagrams.empty()) {
    std::this_thread::sleep_for(20ms);
    (void)conn->Close();  // what ResolveDNSFromDHCP does when it gives up
  }
  auto got = RunSync(rt.executor(), takeOne(queue));
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  std::vector<std::string> text;
  for (const auto& ip : *got) text.push_back(ip.String());
  EXPECT_EQ(text, *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Dhcp, ReceiveOfferTest,
    ::testing::Values(
        OfferCase{"first_matching_offer_wins",
                  {Bytes{1, 2, 3}, serverReply(kXid + 1, MessageType::Offer, {{1, 1, 1, 1}}),
                   serverReply(kXid, MessageType::Ack, {{2, 2, 2, 2}}),
                   serverReply(kXid, MessageType::Nak, {{4, 4, 4, 4}}),
                   serverReply(kXid, MessageType::Offer, {{10, 0, 0, 1}, {10, 0, 0, 2}}),
                   serverReply(kXid, MessageType::Offer, {{3, 3, 3, 3}})},
                  std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
        OfferCase{"first_offer_without_servers_decides",
                  {serverReply(kXid, MessageType::Offer, {}),
                   serverReply(kXid, MessageType::Offer, {{10, 0, 0, 1}})},
                  std::nullopt},
        OfferCase{"socket_closed_before_any_offer", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Against dnsmasq, in network namespaces the test makes --------------------------------

void childLearnsServers(const std::string& iface) {
  Runtime rt{2};
  {
    auto [ctx, cancel] = Context::WithTimeout(Context{}, 20s);
    auto got = RunSync(rt.executor(), ResolveDNSFromDHCP(ctx, iface));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> text;
    for (const auto& ip : *got) text.push_back(ip.String());
    EXPECT_EQ(text, (std::vector<std::string>{testing::kServerAddr, testing::kSecondServerAddr}));
  }
  {
    const char* silent = std::getenv("LUNVO_DHCP_LAB_SILENT");
    ASSERT_NE(silent, nullptr);
    auto [ctx, cancel] = Context::WithTimeout(Context{}, 1500ms);
    auto got = RunSync(rt.executor(), ResolveDNSFromDHCP(ctx, silent));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotResponding())) << got.error().message();
  }
  {
    // No deadline here: the lookup has to fail by itself.
    auto got = RunSync(rt.executor(), ResolveDNSFromDHCP(Context{}, "lvnone0"));
    EXPECT_FALSE(got) << "an interface that does not exist";
  }
}

TEST(DhcpNetns, LearnsTheOfferedServers) {
  // This check must stay first. The child runs the same test by name and would otherwise try to
  // build a lab of its own.
  if (const std::string iface = testing::ChildIface(); !iface.empty()) {
    childLearnsServers(iface);
    return;
  }
  if (!testing::HaveNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN to make network namespaces: not run";
  if (!lunvo::testing::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed: not run";
  auto lab = testing::Lab::Start();
  ASSERT_EQ(lab->error, "");
  auto [code, out] = lab->RunInClient("DhcpNetns.LearnsTheOfferedServers");
  EXPECT_EQ(code, 0) << out << "\ndnsmasq:\n" << lab->Log();
  // Exit status 0 also comes from a skipped test or a filter that matches nothing, so the output
  // has to show that one test passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace lunvo::component::dhcp
