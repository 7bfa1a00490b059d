#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/dnsmsg/msg.h"
#include "component/resolver/resolver.h"

namespace lunvo::component::resolver {
namespace {

// Answers "ok.example" with one A record, "many.example" with 60, and fails everything else.
class ScriptedService final : public Service {
public:
  Task<Result<MsgPtr>> ServeMsg(Context, MsgPtr m) override {
    auto r = std::make_shared<dns::Msg>();
    r->hdr.rcode = dns::rcode::NameError;  // kept by the relay
    // Names are compared with their trailing dot, although the tests build their queries without
    // one.
    const std::string& name = m->question.at(0).name;
    if (name == "ok.example.") {
      r->answer.push_back(dns::NewA(name, 60, *IpAddr::Parse("1.2.3.4")));
      r->hdr.rcode = dns::rcode::Success;
    } else if (name == "many.example.") {
      for (uint32_t i = 0; i < 60; ++i) r->answer.push_back(dns::NewA(name, 60, IpAddr::V4(0x0a000000u + i)));
      r->hdr.rcode = dns::rcode::Success;
    } else if (name != "nx.example.") {
      // Reached by names such as "down.example."; "nx.example." skips this branch and returns an
      // empty answer with NameError, which is a successful result to the relay.
      co_return std::unexpected(Error::New("upstream down"));
    }
    r->question.push_back({"other.example.", dns::type::A, dns::ClassINET});  // replaced by the query's
    co_return r;
  }
};

// Ties the installed service to a scope. The destructor clears the default instead of restoring an
// earlier service, so two of these must not overlap.
struct ScopedService {
  ScopedService() { SetDefaultService(std::make_shared<ScriptedService>()); }
  ~ScopedService() { SetDefaultService(nullptr); }
};

// The second question is there to be dropped: a reply must carry the first one alone.
std::vector<uint8_t> query(const char* name, uint16_t id) {
  dns::Msg q;
  q.SetQuestion(name, dns::type::A);
  q.hdr.id = id;
  q.question.push_back({"second.example.", dns::type::A, dns::ClassINET});
  return *dns::Pack(q);
}

// Runs one query through the packet relay and unpacks the reply. The wire output gives the packed
// size, which is what the limit applies to and which the unpacked message no longer shows.
dns::Msg relayOne(const char* name, uint16_t id, size_t max, size_t* wire = nullptr) {
  auto r = RunSync(DefaultRuntime().executor(), RelayDnsPacket(Context{}, query(name, id), max));
  EXPECT_TRUE(r);
  if (wire) *wire = r->size();
  return *dns::Unpack(*r);
}

TEST(RelayDnsPacket, ReplyShapes) {
  ScopedService s;
  auto ok = relayOne("ok.example", 11, 0);
  EXPECT_EQ(ok.hdr.id, 11);
  EXPECT_TRUE(ok.hdr.response);
  ASSERT_EQ(ok.question.size(), 1u) << "the query's first question only";
  EXPECT_EQ(ok.question[0].name, "ok.example.");
  EXPECT_EQ(ok.answer.size(), 1u);
  auto nx = relayOne("nx.example", 12, 0);
  EXPECT_EQ(nx.hdr.rcode, dns::rcode::NameError) << "the answer's rcode is kept";
  auto failed = relayOne("down.example", 13, 0);
  EXPECT_EQ(failed.hdr.rcode, dns::rcode::ServerFailure);
  EXPECT_EQ(failed.hdr.id, 13);
  EXPECT_EQ(failed.question.at(0).name, "down.example.");
  size_t wire = 0;
  auto cut = relayOne("many.example", 14, 512, &wire);
  EXPECT_TRUE(cut.hdr.truncated);
  EXPECT_LT(cut.answer.size(), 60u);
  EXPECT_LE(wire, 512u);
  // A limit of 0 means no truncation, so the same answer comes back whole.
  EXPECT_EQ(relayOne("many.example", 15, 0).answer.size(), 60u);
  // Three bytes are shorter than the 12-byte DNS header, so parsing fails and there is no id or
  // question to build a reply from.
  auto bad = RunSync(DefaultRuntime().executor(), RelayDnsPacket(Context{}, {1, 2, 3}, 0));
  EXPECT_FALSE(bad);
}

class RelayDnsConnTest : public ::testing::Test {
protected:
  ScopedService s;
  std::unique_ptr<TcpConn> client, server;
  void SetUp() override { std::tie(client, server) = common::base::testing::tcpPair(DefaultRuntime().io()); }
  // Writes the 2-byte big-endian length and then the message. Passing len announces a length that
  // differs from the bytes sent: 16385 goes out as 0x40 0x01.
  void send(std::vector<uint8_t> m, std::optional<uint16_t> len = std::nullopt) {
    const size_t n = len.value_or(static_cast<uint16_t>(m.size()));
    std::vector<std::byte> out{std::byte(n >> 8), std::byte(n & 0xff)};
    for (auto b : m) out.push_back(std::byte(b));
    ASSERT_TRUE(RunSync(DefaultRuntime().executor(), client->Write(out)));
  }
  std::optional<dns::Msg> receive() {
    auto read = [](TcpConn& c, size_t n) -> Task<std::optional<std::vector<uint8_t>>> {
      std::vector<std::byte> b(n);
      size_t got = 0;
      // A stream read may return fewer bytes than asked, so this loops until n have arrived; an
      // error or end of stream before that gives nullopt.
      while (got < n) {
        auto r = co_await c.Read(std::span(b).subspan(got));
        if (!r || *r == 0) co_return std::nullopt;
        got += *r;
      }
      std::vector<uint8_t> out(n);
      std::memcpy(out.data(), b.data(), n);
      co_return out;
    };
    auto head = RunSync(DefaultRuntime().executor(), read(*client, 2));
    if (!head) return std::nullopt;
    auto body = RunSync(DefaultRuntime().executor(), read(*client, (*head)[0] << 8 | (*head)[1]));
    if (!body) return std::nullopt;
    auto m = dns::Unpack(*body);
    if (!m) return std::nullopt;
    return *m;
  }
  // Starts the stream relay in the background and returns its result as a future. It moves the
  // server end out of the fixture, so a test can call it only once. The handler shares ownership
  // of the promise, which therefore outlives this function.
  std::future<Result<void>> relay() {
    auto p = std::make_shared<std::promise<Result<void>>>();
    auto f = p->get_future();
    asio::co_spawn(DefaultRuntime().executor(), RelayDnsConn(Context{}, std::move(server), std::chrono::seconds(5)),
                   [p](std::exception_ptr, Result<void> r) { p->set_value(std::move(r)); });
    return f;
  }
};

TEST_F(RelayDnsConnTest, ServesMessagesUntilTheStreamEnds) {
  auto done = relay();
  send(query("ok.example", 1));
  send(query("down.example", 2));
  auto a = receive();
  auto b = receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hdr.id, 1);
  EXPECT_EQ(b->hdr.id, 2);
  EXPECT_EQ(b->hdr.rcode, dns::rcode::ServerFailure) << "a failed answer keeps the stream going";
  (void)client->Close();
  // The close has to come first: it ends the stream, while an idle open one would hold this wait
  // until the 5 s read timeout.
  EXPECT_TRUE(done.get());
}

TEST_F(RelayDnsConnTest, EndsOnBadInput) {
  {
    auto done = relay();
    send({}, 0);  // a message of length 0 does not parse
    auto r = done.get();
    EXPECT_FALSE(r) << "an unparsable message ends the relay with its error";
    EXPECT_FALSE(receive()) << "and closes the stream";
  }
}

TEST_F(RelayDnsConnTest, OversizedLengthEndsQuietly) {
  auto done = relay();
  // One above the 16384 limit, with no body sent, so the relay has to give up on the length alone.
  send({}, 16385);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(receive());
}

}  // namespace
}  // namespace lunvo::component::resolver
