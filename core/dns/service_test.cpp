#include "dns/service.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "component/resolver/hosts.h"
#include "dns/fake_client_test.h"
#include "dns/fake_pool_test.h"
#include "dns/peers_test.h"
#include "testing/log_capture.h"
#include "testing/peers.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using constant::DNSMode;
using namespace std::chrono_literals;

// a.example -> 1.2.3.4 and ::1; alias.example -> b.example (outside the table).
struct ScopedHosts {
  // The default table belongs to the whole process, so it is installed for one fixture's lifetime.
  // The destructor leaves an empty table, not the earlier one, so these must not be nested.
  ScopedHosts() {
    component::trie::DomainTrie<component::resolver::HostValue> t;
    EXPECT_TRUE(t.Insert("a.example", *component::resolver::NewHostValue({"1.2.3.4", "::1"})));
    EXPECT_TRUE(t.Insert("alias.example", *component::resolver::NewHostValueByDomain("b.example")));
    component::resolver::SetDefaultHosts(std::make_shared<const component::resolver::Hosts>(std::move(t)));
  }
  ~ScopedHosts() { component::resolver::SetDefaultHosts(std::make_shared<const component::resolver::Hosts>()); }
};

// Upstream: b.example A 5.6.7.8, fail.example fails, TXT answers "real", everything else
// 93.184.216.34 with TTL 300.
std::shared_ptr<FakeClient> upstream() {
  return std::make_shared<FakeClient>("up", [](const Msg& q, int) -> Result<Msg> {
    const auto& name = q.question[0].name;
    // Tested before the type, so this name fails for TXT as well; the server tests need that,
    // since a TXT question gets past the fake-IP step.
    if (name == "fail.example.") return Fail("upstream down");
    if (q.question[0].qtype == type::TXT) {
      return Reply(q, {RR{name, type::TXT, ClassINET, 60, TXTData{{"real"}}}});
    }
    if (q.question[0].qtype == type::AAAA) return Reply(q, {AAAA(q, "2001:db8::5", 300)});
    // Other types get a success without records.
    if (q.question[0].qtype != type::A) return Reply(q);
    return Reply(q, {A(q, name == "b.example." ? "5.6.7.8" : "93.184.216.34", 300)});
  });
}

// Each call to resolver() makes a new Resolver over the same upstream client, so up->calls adds up
// over all the resolvers and services of one test.
class ServiceTest : public ::testing::Test {
protected:
  Runtime rt{4};
  ScopedHosts hosts;
  std::shared_ptr<FakeClient> up = upstream();
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  ResolverPtr resolver(bool ipv6 = true) {
    Resolver::Options o;
    o.main = {up};
    o.ipv6 = ipv6;
    return std::make_shared<Resolver>(std::move(o));
  }
  ResolverEnhancerPtr enhancer(DNSMode mode, bool v6pool = false) {
    // A /29 has just eight addresses, which puts the pool's edges within easy reach. The 30 is the
    // fake-IP TTL that the answer checks look for, and skip.example is the one name kept out of
    // the pool.
    return NewEnhancer(true, mode, std::make_shared<FakePool>("198.18.0.0/29"),
                       v6pool ? std::make_shared<FakePool>("fdfe::/125") : nullptr,
                       std::make_shared<SkipNames>(std::vector<std::string>{"skip.example"}), 30, true);
  }
  Result<MsgPtr> serve(const std::shared_ptr<Service>& s, const char* name, uint16_t t) {
    return run(s->ServeMsg(Context{}, Query(name, t)));
  }
};

TEST_F(ServiceTest, HostsAnswerWithTtl10AndFeedTheMapping) {
  for (DNSMode mode : {DNSMode::FakeIP, DNSMode::Mapping}) {
    // A new enhancer for each mode, so that a mapping found below was stored in this round and not
    // in the one before.
    auto e = enhancer(mode);
    auto s = NewService(NewHandler(resolver(), e));
    auto a = serve(s, "a.example", type::A);
    ASSERT_TRUE(a);
    ASSERT_EQ((*a)->answer.size(), 1u);
    // The entry also holds ::1, so a single record shows that the other family was filtered out.
    // In fake-ip mode it shows too that hosts come before the pool.
    EXPECT_EQ((*a)->answer[0], NewA("a.example.", 10, *IpAddr::Parse("1.2.3.4")));
    EXPECT_TRUE((*a)->hdr.authoritative && (*a)->hdr.recursion_available && (*a)->hdr.response);
    auto six = serve(s, "a.example", type::AAAA);
    ASSERT_TRUE(six);
    ASSERT_EQ((*six)->answer.size(), 1u);
    EXPECT_EQ(AddressOf((*six)->answer[0]), *IpAddr::Parse("::1"));
    // The hosts step stored this itself when it answered the A question; the mapping step was not
    // reached.
    EXPECT_EQ(e->FindHostByIP(*IpAddr::Parse("1.2.3.4")), std::optional<std::string>("a.example"));
  }
  EXPECT_EQ(up->calls.load(), 0);
}

TEST_F(ServiceTest, HostsDomainChainGetsACnameInFront) {
  auto s = NewService(NewHandler(resolver(), enhancer(DNSMode::Mapping)));
  auto q = Query("alias.example", type::A);
  auto r = run(s->ServeMsg(Context{}, q));
  ASSERT_TRUE(r) << r.error().message();
  // The resolver was asked with a copy under another name, so id and question are right only if
  // the hosts step put them back.
  EXPECT_EQ((*r)->hdr.id, q->hdr.id);
  EXPECT_EQ((*r)->question, q->question);
  ASSERT_EQ((*r)->answer.size(), 2u);
  EXPECT_EQ((*r)->answer[0], NewCNAME("alias.example.", 10, "b.example."));
  EXPECT_EQ(AddressOf((*r)->answer[1]), *IpAddr::Parse("5.6.7.8"));
  // The client's record of questions is guarded by mu, because exchanges run on the runtime's
  // threads.
  std::lock_guard lk(up->mu);
  EXPECT_EQ(up->seen.back().question[0].name, "b.example.");
}

TEST_F(ServiceTest, FakeIPAnswers) {
  auto e = enhancer(DNSMode::FakeIP);
  auto s = NewService(NewHandler(resolver(), e));
  auto a1 = serve(s, "x.example", type::A);
  ASSERT_TRUE(a1);
  ASSERT_EQ((*a1)->answer.size(), 1u);
  const IpAddr fake = AddressOf((*a1)->answer[0]);
  // In this /29, .1 is the gateway, so the first name gets .2.
  EXPECT_EQ(fake, *IpAddr::Parse("198.18.0.2"));
  EXPECT_EQ((*a1)->answer[0].ttl, 30u);
  EXPECT_TRUE(e->IsFakeIP(fake));
  EXPECT_EQ(e->FindHostByIP(fake), std::optional<std::string>("x.example"));
  auto a2 = serve(s, "x.example", type::A);
  EXPECT_EQ(AddressOf((*a2)->answer[0]), fake) << "the same name keeps its address";
  // TXT is not a type the fake-IP step answers, so it goes on to the upstream.
  auto txt = serve(s, "x.example", type::TXT);
  ASSERT_TRUE(txt);
  EXPECT_EQ(std::get<TXTData>((*txt)->answer.at(0).data).strings, (std::vector<std::string>{"real"}));
  auto https = serve(s, "x.example", type::HTTPS);
  ASSERT_TRUE(https);
  EXPECT_TRUE((*https)->answer.empty());
  EXPECT_EQ((*https)->hdr.rcode, rcode::Success);
  auto six = serve(s, "x.example", type::AAAA);
  ASSERT_TRUE(six);
  EXPECT_TRUE((*six)->answer.empty()) << "no IPv6 pool: an empty success";
  auto skipped = serve(s, "skip.example", type::A);
  EXPECT_EQ(MsgToIP(**skipped), (std::vector<IpAddr>{*IpAddr::Parse("93.184.216.34")}));
  // Of the six questions, the two A questions for x.example, HTTPS and AAAA end in the fake-IP
  // step, which leaves two calls.
  EXPECT_EQ(up->calls.load(), 2) << "only TXT and the skipped name reached the upstream";
}

TEST_F(ServiceTest, FakeIPBoundaries) {
  auto e = enhancer(DNSMode::FakeIP, true);
  // The /29 spans .0 to .7: .1 is the gateway and .7 the broadcast address, so .6 is the last one
  // that counts as fake, and .8 is already outside.
  EXPECT_FALSE(e->IsFakeIP(*IpAddr::Parse("198.18.0.1"))) << "gateway";
  EXPECT_TRUE(e->IsFakeIP(*IpAddr::Parse("198.18.0.6")));
  EXPECT_FALSE(e->IsFakeIP(*IpAddr::Parse("198.18.0.7"))) << "last address";
  EXPECT_TRUE(e->IsFakeBroadcastIP(*IpAddr::Parse("198.18.0.7")));
  EXPECT_TRUE(e->IsFakeIP(*IpAddr::Parse("fdfe::3")));
  EXPECT_FALSE(e->IsFakeIP(*IpAddr::Parse("198.18.0.8")));
  auto mapping = enhancer(DNSMode::Mapping);
  // The enhancer has the same pool as the one above; only its mode makes the address an ordinary
  // one.
  EXPECT_FALSE(mapping->IsFakeIP(*IpAddr::Parse("198.18.0.3"))) << "fake-ip mode only";
  EXPECT_TRUE(mapping->MappingEnabled());
  EXPECT_FALSE(NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 1, false)->MappingEnabled());
  EXPECT_TRUE(e->FlushFakeIP());
  e->StoreFakePoolState();
  // The cast holds because enhancer() always builds its IPv4 pool as a FakePool, whose counter
  // shows that the store call got through.
  EXPECT_EQ(static_cast<FakePool&>(*e->Pool()).stored, 1);
}

TEST_F(ServiceTest, MappingRemembersRealAnswersAndIsPatchedOver) {
  auto e = enhancer(DNSMode::Mapping);
  auto s = NewService(NewHandler(resolver(), e));
  ASSERT_TRUE(serve(s, "real.example", type::A));
  EXPECT_EQ(e->FindHostByIP(*IpAddr::Parse("93.184.216.34")), std::optional<std::string>("real.example"));
  auto next = enhancer(DNSMode::Mapping);
  // A replacement enhancer has to know the addresses clients already hold, or their next
  // connections could not be traced back to a name. This half covers mapped real addresses, the
  // next one fake addresses.
  next->PatchFrom(*e);
  EXPECT_EQ(next->FindHostByIP(*IpAddr::Parse("93.184.216.34")), std::optional<std::string>("real.example"));

  auto fake = enhancer(DNSMode::FakeIP);
  auto fs = NewService(NewHandler(resolver(), fake));
  auto got = serve(fs, "kept.example", type::A);
  auto fresh = enhancer(DNSMode::FakeIP);
  fresh->PatchFrom(*fake);
  EXPECT_EQ(fresh->FindHostByIP(AddressOf((*got)->answer[0])), std::optional<std::string>("kept.example"));
}

TEST_F(ServiceTest, ResolverStep) {
  // Without an enhancer the step list is empty, so each question goes straight to the resolver
  // step.
  auto noV6 = NewService(NewHandler(resolver(false), nullptr));
  auto six = serve(noV6, "real.example", type::AAAA);
  ASSERT_TRUE(six);
  EXPECT_TRUE((*six)->answer.empty());
  // With IPv6 off the empty reply is made before the exchange, so the upstream hears nothing.
  EXPECT_EQ(up->calls.load(), 0);
  auto s = NewService(NewHandler(resolver(), nullptr));
  auto a = serve(s, "a.example", type::A);
  EXPECT_EQ(MsgToIP(**a), (std::vector<IpAddr>{*IpAddr::Parse("93.184.216.34")})) << "no hosts step in normal mode without use-hosts";
  EXPECT_TRUE((*a)->hdr.authoritative);
  auto failed = serve(s, "fail.example", type::A);
  // The chain hands back the error itself; turning it into a SERVFAIL reply is left to the server,
  // as the server tests show.
  ASSERT_FALSE(failed);
  // A message without a question has to be refused before a step reads question[0].
  auto none = run(s->ServeMsg(Context{}, std::make_shared<Msg>()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "at least one question is required");
}

// ---- the server, asked by a python3-dnslib client --------------------------------------------

nlohmann::json dig(uint16_t port, const char* proto, const char* name, const char* t, int id = 4242) {
  // The script path is relative, so the tests must run from the directory that holds testdata. Its
  // error output is dropped, which makes a failed query show up as no output.
  const std::string cmd = "/usr/bin/python3 testdata/dig.py 127.0.0.1 " + std::to_string(port) + " " + proto + " " +
                          name + " " + t + " " + std::to_string(id) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // No output gives a null value and malformed output a discarded one, neither of them an
  // exception, so callers can test is_object() first.
  return out.empty() ? nlohmann::json() : nlohmann::json::parse(out, nullptr, false);
}

class ServerTest : public ServiceTest {
protected:
  // The server outlives a single test unless stopped. TearDown runs before the fixture's members
  // are destroyed, so the server is stopped while the runtime and hosts table still exist.
  void TearDown() override { ReCreateServer("", nullptr); }
};

TEST_F(ServerTest, AnswersOverUdpAndTcp) {
  const uint16_t port = FreePorts(1)[0];
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(NewHandler(resolver(), enhancer(DNSMode::FakeIP))));
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto hostsA = dig(port, proto, "a.example", "A");
    ASSERT_TRUE(hostsA.is_object()) << "no reply";
    EXPECT_EQ(hostsA["id"], 4242);
    // An answer is a list of name, type, TTL and data, so index 2 below is the TTL and index 3 the
    // data.
    EXPECT_EQ(hostsA["answers"], nlohmann::json::parse(R"([["a.example.","A",10,"1.2.3.4"]])"));
    // Asked for the CNAME itself, the hosts step answers from the table and does not resolve
    // b.example.
    auto chain = dig(port, proto, "alias.example", "CNAME");
    EXPECT_EQ(chain["answers"], nlohmann::json::parse(R"([["alias.example.","CNAME",10,"b.example."]])"));
    auto fake = dig(port, proto, "f.example", "A");
    ASSERT_EQ(fake["answers"].size(), 1u);
    EXPECT_EQ(fake["answers"][0][2], 30) << "fake-IP TTL";
    auto https = dig(port, proto, "f.example", "HTTPS");
    EXPECT_EQ(https["rcode"], "NOERROR");
    EXPECT_TRUE(https["answers"].empty());
    // The id differs from the default 4242, so a reply with a fixed or stale id would be noticed.
    auto fail = dig(port, proto, "fail.example", "TXT", 777);
    EXPECT_EQ(fail["rcode"], "SERVFAIL");
    EXPECT_EQ(fail["id"], 777);
    EXPECT_EQ(fail["question"], nlohmann::json::parse(R"(["fail.example."])"));
  }
}

TEST_F(ServerTest, SlowUpstreamDoesNotHoldUpOtherQuestions) {
  auto slow = std::make_shared<FakeClient>("slow", [](const Msg& q, int) -> Result<Msg> { return Reply(q, {A(q, "9.9.9.9")}); });
  // Exchanges with this client wait on the latch until it is opened, which keeps the questions
  // pending as long as the test needs.
  slow->hold = std::make_shared<common::xsync::Latch>();
  Resolver::Options o;
  o.main = {slow};
  const uint16_t port = FreePorts(1)[0];
  ReCreateServer("127.0.0.1:" + std::to_string(port),
                 NewService(NewHandler(std::make_shared<Resolver>(std::move(o)), enhancer(DNSMode::FakeIP))));
  // Several questions waiting on the upstream at once, more than there are socket readers.
  std::vector<std::thread> waiting;
  // TXT passes the fake-IP step, and a different name for each thread keeps a cached or shared
  // answer from lowering the count of 24.
  for (int i = 0; i < 24; ++i) {
    waiting.emplace_back([port, i] { (void)dig(port, "udp", ("slow" + std::to_string(i) + ".example").c_str(), "TXT"); });
  }
  const bool all = Eventually([&] { return slow->calls.load() == 24; });
  // Not an ASSERT: leaving the test here would skip Open and the joins, and destroying a joinable
  // std::thread ends the process.
  EXPECT_TRUE(all) << slow->calls.load();
  auto hosts = dig(port, "udp", "a.example", "A");
  EXPECT_EQ(hosts["answers"][0][3], "1.2.3.4") << "answered while the upstream is stuck";
  // Has to come before the joins, since the threads are waiting for replies that the latch holds
  // back.
  slow->hold->Open();
  for (auto& t : waiting) t.join();
  EXPECT_TRUE(slow->Settled());
}

// What dig (bind9-dnsutils) prints for a question to our server: the status, whether the reply
// carried the question's id (dig warns otherwise), and the answer lines with blanks joined.
struct DigOutput {
  std::string status;
  bool idMismatch = false;
  std::vector<std::string> answers;
};
DigOutput realDig(uint16_t port, bool tcp, const std::string& name, const std::string& t) {
  // One try of five seconds, so a lost reply is not hidden by a retry. Both output streams are
  // read, so that warnings are seen as well.
  const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=5 " + (tcp ? "+tcp " : "") +
                          name + " " + t + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  DigOutput d;
  std::istringstream lines(out);
  std::string line;
  bool inAnswer = false;
  while (std::getline(lines, line)) {
    // The 8 skips "status: " and the value runs to the comma: in "status: NOERROR, id" the comma
    // is 15 past the match, and 15 - 8 gives the 7 letters of NOERROR.
    if (auto at = line.find("status: "); at != std::string::npos) d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    if (line.find("ID mismatch") != std::string::npos) d.idMismatch = true;
    if (line.starts_with(";; ANSWER SECTION:")) {
      inAnswer = true;
      continue;
    }
    // A blank line closes the section, which keeps the statistics that follow out of the answers.
    if (inAnswer && line.empty()) inAnswer = false;
    if (inAnswer) {
      // Splitting on blanks and joining with one space removes dig's column padding, so whole
      // lines can be compared.
      std::istringstream words(line);
      std::string w, joined;
      while (words >> w) joined += (joined.empty() ? "" : " ") + w;
      d.answers.push_back(joined);
    }
  }
  return d;
}

TEST_F(ServerTest, DigOverUdpAndTcp) {
  if (!lunvo::testing::HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  const uint16_t port = FreePorts(1)[0];
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(NewHandler(resolver(), enhancer(DNSMode::FakeIP))));
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    auto hosts = realDig(port, tcp, "a.example", "A");
    EXPECT_EQ(hosts.status, "NOERROR");
    EXPECT_EQ(hosts.answers, std::vector<std::string>{"a.example. 10 IN A 1.2.3.4"});
    auto chain = realDig(port, tcp, "alias.example", "CNAME");
    EXPECT_EQ(chain.answers, std::vector<std::string>{"alias.example. 10 IN CNAME b.example."});
    auto fake = realDig(port, tcp, "f.example", "A");
    ASSERT_EQ(fake.answers.size(), 1u);
    // Only the start is compared, so the test does not depend on which pool address the name was
    // given.
    EXPECT_TRUE(fake.answers[0].starts_with("f.example. 30 IN A 198.18.0.")) << fake.answers[0];
    auto https = realDig(port, tcp, "f.example", "HTTPS");
    EXPECT_EQ(https.status, "NOERROR");
    EXPECT_TRUE(https.answers.empty());
    auto fail = realDig(port, tcp, "fail.example", "TXT");
    EXPECT_EQ(fail.status, "SERVFAIL");
    EXPECT_FALSE(fail.idMismatch);
    for (const auto* d : {&hosts, &chain, &fake, &https}) EXPECT_FALSE(d->idMismatch);
  }
}

// Bursts from several clients at once: every question gets its own reply at the address it
// came from, whether it is answered at once (hosts, fake-IP) or after the upstream (TXT), a
// datagram that is not DNS gets none, and a question padded past 9000 bytes is read whole.
TEST_F(ServerTest, BurstsFromSeveralClientsAreAnsweredEach) {
  const uint16_t port = FreePorts(1)[0];
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(NewHandler(resolver(), enhancer(DNSMode::FakeIP))));
  const auto server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  asio::io_context io;
  // More clients than the server has sockets, so that one socket's batches mix clients; few
  // enough questions to stay within default socket buffers.
  constexpr int kClients = 40, kPerClient = 12;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)));
    // Replies are read only after the last question has been sent, so they have to wait in the
    // socket's buffer until then.
    clients.back()->set_option(asio::socket_base::receive_buffer_size(1 << 20));
  }
  auto query = [](uint16_t id, const std::string& name, uint16_t t, size_t pad) {
    Msg q;
    q.SetQuestion(name, t);
    q.hdr.id = id;
    // The padding is the payload of an OPT option, so the datagram grows while its question stays
    // an ordinary one.
    if (pad > 0) q.extra.push_back({".", type::OPT, 1232, 0, OPTData{{{65001, std::vector<uint8_t>(pad, 7)}}}});
    return *Pack(q);
  };
  std::vector<std::set<uint16_t>> want(kClients);
  for (int i = 0; i < kPerClient; ++i) {
    for (int c = 0; c < kClients; ++c) {
      // The id encodes client and question: client 39 with question 11 sends 3911. kPerClient must
      // stay below 100, or two clients would share ids.
      const uint16_t id = static_cast<uint16_t>(c * 100 + i);
      std::vector<uint8_t> wire;
      if (i % 3 == 0) {
        wire = query(id, "a.example", type::A, 0);
      } else if (i % 3 == 1) {
        // Just one question of the whole test is padded: question 1 of client 0.
        wire = query(id, "f" + std::to_string(i) + ".example", type::A, i == 1 && c == 0 ? 9000 : 0);
      } else {
        wire = query(id, "t" + std::to_string(i) + ".example", type::TXT, 0);
      }
      want[c].insert(id);
      clients[c]->send_to(asio::buffer(wire), server);
      // Sent at i = 0 and i = 6, between valid questions. A reply to it would fail to parse or
      // count as stray below.
      if (i % 6 == 0) clients[c]->send_to(asio::buffer(std::string("not a dns message")), server);
    }
  }
  std::vector<std::set<uint16_t>> got(kClients);
  int stray = 0;
  // One deadline shared by all clients, not ten seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<uint8_t> buf(MaxMsgSize);
  for (int c = 0; c < kClients; ++c) {
    // A blocking receive would wait forever for a lost reply and never get back to the deadline
    // check.
    clients[c]->non_blocking(true);
    while (got[c].size() < want[c].size() && std::chrono::steady_clock::now() < deadline) {
      error_code ec;
      asio::ip::udp::endpoint from;
      const size_t n = clients[c]->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(from, server);
      auto r = Unpack(std::span<const uint8_t>(buf.data(), n));
      ASSERT_TRUE(r) << "reply does not parse";
      // An unknown id stops before the insert, so it cannot enter got; a repeated id makes the
      // insert report false. Both count as stray.
      if (!want[c].contains(r->hdr.id) || !got[c].insert(r->hdr.id).second) ++stray;
      // The id leads back to the kind of question: 3911 % 100 is 11 and 11 % 3 is 2, a TXT
      // question. Remainder 0 is the hosts name.
      if (r->hdr.id % 100 % 3 == 0) EXPECT_EQ(MsgToIP(*r), (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
      if (r->hdr.id % 100 % 3 == 2) ASSERT_EQ(r->answer.size(), 1u) << "TXT from the upstream";
    }
    EXPECT_EQ(got[c], want[c]) << "client " << c;
  }
  EXPECT_EQ(stray, 0) << "replies meant for another client, or twice";
}

TEST_F(ServerTest, RecreateSwapsServiceOrSockets) {
  // Set up before the first start, so that the listening line of that start is counted.
  lunvo::testing::LogCapture logs;
  const uint16_t port = FreePorts(1)[0];
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(addr, NewService(NewHandler(resolver(), enhancer(DNSMode::FakeIP))));
  const auto first = ServerAddrsForTest();
  EXPECT_EQ(first.first.Port(), port);
  EXPECT_EQ(first.second.Port(), port);
  EXPECT_EQ(dig(port, "udp", "a.example", "A")["answers"][0][3], "1.2.3.4");
  // The address is unchanged, so just the service is swapped: the answer changes to the
  // upstream's, while the count of listening lines stays at 1.
  ReCreateServer(addr, NewService(NewHandler(resolver(), nullptr)));  // no hosts step any more
  EXPECT_EQ(dig(port, "udp", "a.example", "A")["answers"][0][3], "93.184.216.34");
  EXPECT_EQ(logs.Count("DNS server(UDP) listening at: " + first.first.String()), 1) << "sockets kept";

  const uint16_t other = FreePorts(1)[0];
  ReCreateServer("127.0.0.1:" + std::to_string(other), NewService(NewHandler(resolver(), nullptr)));
  EXPECT_EQ(ServerAddrsForTest().first.Port(), other);
  // Moving to another address has to release the old port, not only open the new one.
  EXPECT_FALSE(lunvo::testing::WaitTcp(port, 200)) << "the old address is closed";
  EXPECT_TRUE(dig(other, "tcp", "a.example", "A").is_object());

  ReCreateServer("127.0.0.1:0", NewService(NewHandler(resolver(), nullptr)));
  // The server on the other port was running until this call, so unset addresses also show that it
  // was stopped.
  EXPECT_FALSE(ServerAddrsForTest().first.IsValid()) << "port 0 starts nothing";
  ReCreateServer("no-port", NewService(NewHandler(resolver(), nullptr)));
  EXPECT_FALSE(ServerAddrsForTest().first.IsValid());
  // Counted over the whole test, so the swap and the move to another address must not log errors
  // either.
  EXPECT_EQ(logs.Lines(log::LogLevel::Error).size(), 1u);
}

}  // namespace
}  // namespace lunvo::dns
