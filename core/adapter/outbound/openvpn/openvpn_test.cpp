// The "openvpn" outbound against Debian's openvpn 2.6 as the server, in a network namespace of
// this test program's own, with nginx and a socat UDP echo behind the server's tunnel address.

#include "adapter/outbound/openvpn/openvpn.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "component/resolver/resolver.h"
#include "dns/config.h"
#include "testing/peers.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/session.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole program moves into a namespace of its own before any thread starts, so that the
// runtime's io threads, the servers and the test share one loopback.
struct OwnNetns {
  // Stays false without root, or when the namespace or its loopback cannot be set up; the server
  // fixture then skips its tests.
  bool ok = false;
  OwnNetns() {
    // unshare moves only the calling thread, and threads and child processes created later inherit
    // the namespace from it.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    ok = std::system("ip link set lo up") == 0;
  }
};
// A global, so that its constructor runs during static initialisation, ahead of main.
const OwnNetns gNetns;

// A file that does not exist reads as an empty string, which lets the polling loops below look
// into a log before the server has created it.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x3f gives 3 and then 15, so "3f".
    out += k[d[i] >> 4];
    out += k[d[i] & 15];
  }
  return out;
}

std::string Sha256(std::string_view b) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), md);
  return Hex(md, sizeof md);
}

template <typename T>
T Await(Task<T> t, std::chrono::seconds limit = 90s) {
  // The task runs on an io executor while the calling thread blocks on the future, so call this
  // from the test thread and not from a coroutine.
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
constant::MetadataPtr Meta(constant::NetWork net, const std::string& ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *IpAddr::Parse(ip);
  m->DstPort = port;
  return m;
}

// GET path over one connection of the proxy, the body returned.
// host: a name the adapter resolves; empty: the server's tunnel address.
Task<Result<std::string>> Fetch(constant::ProxyPtr proxy, uint16_t port, std::string path, std::string host = "") {
  // This context bounds the dial, which may include starting the tunnel; reading has its own
  // deadline further down.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  auto m = Meta(constant::NetWork::TCP, "10.8.0.1", port);
  if (!host.empty()) {
    // The address is cleared so that the name alone identifies the destination and the adapter has
    // to resolve it.
    m->DstIP = {};
    m->Host = host;
  }
  auto c = co_await proxy->DialContext(ctx, m);
  if (!c) co_return Fail(c.error());
  // With HTTP/1.0 and no keep-alive the server closes the connection after the body, so end of
  // stream marks the end of the response and no length has to be parsed.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 10.8.0.1\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::string got;
  std::vector<std::byte> buf(65536);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      // Only a proper end of stream counts as a complete response; a timeout or a reset is
      // returned as the error it is.
      if (r.error().Is(errors::EOF_())) break;
      co_return Fail(r.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)(*c)->Close();
  const auto head = got.find("\r\n\r\n");
  // nginx answers with an HTTP/1.1 status line even to a 1.0 request, hence the version expected
  // here.
  if (head == std::string::npos || !got.starts_with("HTTP/1.1 200")) co_return Fail("bad response: " + got.substr(0, 200));
  // Skips the four bytes of the blank line that separates headers and body.
  co_return got.substr(head + 4);
}

// One datagram to the echo, the answer returned.
Task<Result<std::string>> UDPRoundTrip(constant::ProxyPtr proxy, uint16_t port, std::string msg) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto pc = co_await proxy->ListenPacketContext(ctx, Meta(constant::NetWork::UDP, "10.8.0.1", port));
  if (!pc) co_return Fail(pc.error());
  const auto to = Addr::Udp(AddrPort(*IpAddr::Parse("10.8.0.1"), port));
  std::vector<std::byte> buf(2048);
  // Datagrams may be lost, so the message is sent up to five times with two seconds of waiting
  // each, about ten seconds in all before giving up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto r = co_await (*pc)->ReadFrom(buf);
    // Any read error, not just the deadline, leads to the next attempt; a failed write ends the
    // exchange at once.
    if (r) {
      (void)(*pc)->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
    }
  }
  (void)(*pc)->Close();
  co_return Fail("no echo");
}

// Has the outward form of a PEM block, which is all that construction asks for: the good record in
// the test below is accepted with it.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// Each byte is written as two hex digits, so 256 bytes give 512 digits on a single line. The
// length is a parameter so that a key one byte short can be tested.
std::string StaticKey(size_t bytes) {
  std::string t = "-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < bytes; ++i) t += "ab";
  return t + "\n-----END OpenVPN Static key V1-----\n";
}

// Every construction check of the outbound, in its own words, and what a good record becomes.
TEST(OpenVPNOption, ConstructionChecks) {
  // ParseProxy finds the "openvpn" type through this registration, so it must come first.
  RegisterOpenVPN();
  // Builds a fresh node on each call. Copies of a YAML::Node share their data, so altering one
  // common node would carry a row's change into the next.
  auto base = [] {
    YAML::Node m;
    m["type"] = "openvpn";
    m["name"] = "o";
    m["server"] = " 192.0.2.10 ";
    m["port"] = 1194;
    m["ca"] = kPEM;
    m["tls-crypt"] = StaticKey(256);
    m["username"] = "u";
    return m;
  };
  // Each row changes one key of the valid record, and the message must match exactly, so a row may
  // break just one rule. Port 0 is inside the numeric range but counts as missing, while 70000
  // fails the range check; a server or user name of blanks counts as absent.
  struct Bad {
    std::string key;
    std::string value;  // empty: the key is removed
    std::string err;
  } bad[] = {
      {"port", "0", "openvpn config requires remote host and port"},
      {"port", "70000", "invalid openvpn port 70000"},
      {"server", "   ", "openvpn config requires remote host and port"},
      {"proto", "udp6", "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"dev", "tap", "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"cipher", "AES-256-CBC",
       "unsupported openvpn cipher \"AES-256-CBC\": only AES-128-GCM, AES-256-GCM and CHACHA20-POLY1305 are supported"},
      {"auth", "SHA512", "unsupported openvpn auth \"SHA512\": only SHA256 is supported"},
      {"ca", "", "openvpn config requires inline <ca> block"},
      {"tls-crypt", "", "openvpn config requires inline <tls-crypt> block"},
      {"ca", "not pem", "inline <ca> block is not PEM"},
      {"cert", kPEM, "openvpn cert and key must both be set when using client certificate auth"},
      {"username", "  ", "openvpn requires either cert+key or username (auth-user-pass)"},
      {"tls-crypt", StaticKey(255), "parse tls-crypt key: invalid static key length 255, expected 256 bytes"},
      {"mtu", "-1", "invalid openvpn mtu -1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto m = base();
    if (c.value.empty()) {
      m.remove(c.key);
    } else {
      m[c.key] = c.value;
    }
    auto p = ParseProxy(m);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.err);
  }

  // The accepted record uses untidy spellings on purpose: the assertions below show that spaces,
  // letter case and the longer protocol name are reduced to one form.
  auto m = base();
  m["server"] = "2001:db8::1";
  m["proto"] = " TCP4-Client ";
  m["cipher"] = "chacha20-poly1305";
  auto p = ParseProxy(m);
  ASSERT_TRUE(p) << p.error().message();
  // An IPv6 server is put in brackets so that its colons stay apart from the port.
  EXPECT_EQ((*p)->Addr(), "[2001:db8::1]:1194");
  EXPECT_EQ((*p)->Type(), constant::AdapterType::OpenVPN);
  EXPECT_TRUE((*p)->SupportUDP());
  // ParseProxy wraps the adapter in an AutoCloseProxyAdapter, so the concrete type is reached
  // through Inner.
  auto a = std::dynamic_pointer_cast<OpenVPN>(std::dynamic_pointer_cast<AutoCloseProxyAdapter>((*p)->Adapter())->Inner());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Config().Proto, "tcp");
  // Neither dev nor auth is set in the record, so these two expectations pin the defaults.
  EXPECT_EQ(a->Config().Dev, "tun");
  EXPECT_EQ(a->Config().Cipher, "CHACHA20-POLY1305");
  EXPECT_EQ(a->Config().Auth, "SHA256");
  // The 512 hex digits of the key text have become 256 raw bytes.
  EXPECT_EQ(a->Config().TLSCryptKey.size(), 256u);
  // Nothing is connected at construction; a closed adapter refuses every dial.
  EXPECT_EQ(a->SessionsStarted(), 0);
  (void)a->Close();
  // run sees the cancelled runCtx_ before it opens a link, so this dial fails without any network
  // and a short limit is enough.
  auto d = Await(a->DialContext(Context::Background(), Meta(constant::NetWork::TCP, "10.8.0.1", 80)), 10s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(errors::Canceled())) << d.error().message();
}

// One server and client combination. The defaults describe a UDP server with subnet topology and a
// client that authenticates by certificate.
struct Case {
  std::string name;
  std::string proto = "udp";
  std::string topology = "subnet";
  std::string cipher = "AES-256-GCM";
  bool userPass = false;
  // Has an effect only together with userPass, since Map sets a password in that branch alone.
  bool wrongPassword = false;
  int clientBits = 2048;
  // Appended as it stands to the end of server.conf, so each directive in it needs its own
  // newline.
  std::string serverExtra;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of a dump of the
// object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Lets the parameter list below name just what differs from the defaults. serverExtra has no
// parameter here; tests that need it set it on the result.
Case C(std::string name, std::string proto = "udp", std::string topology = "subnet", std::string cipher = "AES-256-GCM",
       bool userPass = false, bool wrongPassword = false, int clientBits = 2048) {
  Case c;
  c.name = std::move(name);
  c.proto = std::move(proto);
  c.topology = std::move(topology);
  c.cipher = std::move(cipher);
  c.userPass = userPass;
  c.wrongPassword = wrongPassword;
  c.clientBits = clientBits;
  return c;
}

// A checker the server runs for user name and password (the file holds the two lines).
constexpr const char* kAuthScript = "#!/bin/sh\n{ read u; read p; } < \"$1\"\n"
                                    "[ \"$u\" = alice ] && [ \"$p\" = 's3cret' ]\n";

// Tests call StartServer first, because Map reads the port and the key files it makes, and then
// store the parsed proxy in proxy_ so that TearDown can close it.
class OpenVPNServer : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip leaves SetUp before dir_ is set, and TearDown still runs afterwards, so TearDown must
    // cope with empty members.
    if (!testing::HaveProgram("openvpn")) GTEST_SKIP() << "openvpn is not installed";
    if (!gNetns.ok) GTEST_SKIP() << "cannot make a network namespace (not root?)";
    if (!testing::HaveProgram("nginx") || !testing::HaveProgram("socat")) GTEST_SKIP() << "nginx or socat is missing";
    RegisterOpenVPN();
    // The process id keeps test programs running side by side apart. Tests within one program use
    // the same path in turn, each after the previous TearDown removed it.
    dir_ = fs::temp_directory_path() / ("lunvo-ovpn-out-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The client goes first, while its server is still there, and the directory is removed last
    // because the server runs inside it.
    if (proxy_) (void)proxy_->Adapter()->Close();
    proxy_.reset();
    stop(socatPid_);
    stop(pid_);
    nginx_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Takes the field by reference and resets it, so that it no longer names a process that is gone.
  static void stop(pid_t& pid) {
    lunvo::testing::EndProcess(pid);
    pid = -1;
  }

  void MakeKeys(int clientBits) {
    const std::string bits = std::to_string(clientBits);
    // The script is passed to bash inside double quotes, so it must not contain any itself; the
    // printf arguments use single quotes. With set -e a failing step becomes the exit status that
    // is checked at the end, which matters because openssl's own messages are discarded.
    const std::string script =
        "set -e; cd " + dir_.string() +
        "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.crt"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyEncipherment\\n' > ext"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
        " -out server.crt 2>/dev/null"
        // The client's certificate comes from an intermediate CA of the same key size, and the
        // client sends both: with 4096-bit keys that chain is longer than one control packet.
        "; openssl req -newkey rsa:" + bits + " -nodes -subj /CN=inter -keyout inter.key -out inter.csr 2>/dev/null"
        "; printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > iext"
        "; openssl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile iext"
        " -out inter.crt 2>/dev/null"
        "; openssl req -newkey rsa:" + bits + " -nodes -subj /CN=client -keyout client.key -out client.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > cext"
        "; openssl x509 -req -in client.csr -CA inter.crt -CAkey inter.key -CAcreateserial -days 2 -extfile cext"
        " -out client.crt 2>/dev/null"
        "; cat client.crt inter.crt > chain.crt"
        "; openvpn --genkey tls-crypt tc.key";
    // A failed ASSERT returns from this helper only, which is why callers look at HasFatalFailure
    // before they go on.
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  }

  void StartServer(const Case& c) {
    MakeKeys(c.clientBits);
    if (HasFatalFailure()) return;
    // UDP and TCP ports are separate, so the free port is looked for in the protocol the server
    // will use.
    port_ = testing::FreePort(c.proto == "udp");
    std::string extra = c.serverExtra;
    if (c.userPass) {
      // The temporary stream closes at the end of the statement, so the script is complete before
      // its mode is changed and the server runs it.
      std::ofstream(dir_ / "check.sh") << kAuthScript;
      fs::permissions(dir_ / "check.sh", fs::perms::owner_all);
      // The server must be told to accept clients without a certificate, and script-security 2 is
      // what allows it to run the checker; via-file hands the checker a file name as its first
      // argument.
      extra += "verify-client-cert none\nusername-as-common-name\nscript-security 2\n"
               "auth-user-pass-verify " + (dir_ / "check.sh").string() + " via-file\n";
    }
    // File names are relative because the child changes into dir_ before it starts openvpn. The
    // pushed route and DNS address exist for the test to find again in the client's parsed reply.
    std::ofstream(dir_ / "server.conf")
        << "mode server\ntls-server\nproto " << (c.proto == "udp" ? "udp" : "tcp-server")
        << "\nlocal 127.0.0.1\nport " << port_ << "\ndev tun\ntopology " << c.topology
        << "\nserver 10.8.0.0 255.255.255.0\nca ca.crt\ncert server.crt\nkey server.key\ndh none\n"
           "tls-crypt tc.key\ndata-ciphers " << c.cipher
        << "\npush \"route 192.168.77.0 255.255.255.0\"\npush \"dhcp-option DNS 10.8.0.53\"\nverb 4\n"
        << extra;
    pid_ = fork();
    if (pid_ == 0) {
      // The child leaves with _exit, not exit, so that it runs none of the parent's exit handlers
      // and flushes none of its copied buffers.
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int fd = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // timeout ends the server after 300 seconds even if the test program dies without reaching
      // TearDown. It also means that pid_ is the process of timeout and not of openvpn.
      execlp("timeout", "timeout", "300", "openvpn", "--config", "server.conf", nullptr);
      _exit(127);
    }
    // Polls for up to ten seconds (100 times 100 ms); the assertion after the loop tells success
    // from running out of tries and shows the log.
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(dir_ / "server.log").find("Initialization Sequence Completed") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(ReadFile(dir_ / "server.log").find("Initialization Sequence Completed"), std::string::npos)
        << ReadFile(dir_ / "server.log");
    // Behind the tunnel: nginx with a 1 MiB random file and a UDP echo.
    nginx_.emplace(testing::Nginx::StartWith("", "", "10.8.0.1"));
    ASSERT_NE(nginx_->port, 0) << "nginx did not start";
    // The fixed seed gives the same 1048576 bytes in each run, and as the content does not repeat
    // in a simple pattern, lost or swapped pieces change the hash.
    std::string big(1 << 20, '\0');
    std::mt19937_64 rng(42);
    for (auto& ch : big) ch = char(rng());
    std::ofstream(nginx_->prefix + "/www/big", std::ios::binary) << big;
    bigSum_ = Sha256(big);
    socatPid_ = fork();
    if (socatPid_ == 0) {
      // With fork, socat starts a separate cat for each datagram and sends its output back to the
      // sender, so repeated attempts are answered independently.
      execlp("timeout", "timeout", "300", "socat", "UDP4-RECVFROM:7777,bind=10.8.0.1,fork", "EXEC:cat", nullptr);
      _exit(127);
    }
    // The echo is ready once its socket shows up in the list of UDP listeners. The loop waits up
    // to five seconds and returns on success, so reaching its end is the failure.
    for (int i = 0; i < 50; ++i) {
      if (std::system("ss -uln | grep -q '10.8.0.1:7777'") == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "socat did not start";
  }

  // Must follow StartServer. A user-name client gets no certificate at all, so its cases depend on
  // the password check alone.
  YAML::Node Map(const Case& c) {
    YAML::Node m;
    m["type"] = "openvpn";
    m["name"] = "ovpn";
    m["server"] = "127.0.0.1";
    m["port"] = int(port_);
    m["proto"] = c.proto;
    m["cipher"] = c.cipher;
    m["ca"] = ReadFile(dir_ / "ca.crt");
    m["tls-crypt"] = ReadFile(dir_ / "tc.key");
    m["udp"] = true;
    if (c.userPass) {
      m["username"] = "alice";
      m["password"] = c.wrongPassword ? "wrong" : "s3cret";
    } else {
      // The chain holds the client's and the intermediate certificate; the server knows just the
      // root in ca.crt and could not link the client to it otherwise.
      m["cert"] = ReadFile(dir_ / "chain.crt");
      m["key"] = ReadFile(dir_ / "client.key");
    }
    return m;
  }

  // openvpn itself (the child of the timeout that bounds it).
  pid_t ServerPid() const {
    // The kernel lists the child ids separated by spaces and stoi stops after the first: "4321 "
    // gives 4321. The list is empty if timeout has no child, and the result is then -1.
    const std::string kids = ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    return kids.empty() ? -1 : pid_t(std::stoi(kids));
  }

  std::shared_ptr<OpenVPN> Adapter() const {
    auto a = proxy_->Adapter();
    // Looks through the auto-close wrapper when there is one and otherwise casts the adapter
    // itself.
    if (auto ac = std::dynamic_pointer_cast<AutoCloseProxyAdapter>(a)) return std::dynamic_pointer_cast<OpenVPN>(ac->Inner());
    return std::dynamic_pointer_cast<OpenVPN>(a);
  }

  // Moves 1 MiB over TCP and one datagram over UDP. The size is checked apart from the hash so
  // that a truncated body is recognised as such.
  void ExpectFetchAndEcho() {
    auto body = Await(Fetch(proxy_, nginx_->port, "/big"));
    ASSERT_TRUE(body) << body.error().message() << "\n" << ReadFile(dir_ / "server.log");
    EXPECT_EQ(body->size(), size_t(1) << 20);
    EXPECT_EQ(Sha256(*body), bigSum_);
    auto echo = Await(UDPRoundTrip(proxy_, 7777, "lunvo-udp"));
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(*echo, "lunvo-udp");
  }

  fs::path dir_;
  pid_t pid_ = -1, socatPid_ = -1;
  uint16_t port_ = 0;
  std::optional<testing::Nginx> nginx_;
  // Hash of the file behind nginx, computed from memory before any transfer and compared with what
  // arrives through the tunnel.
  std::string bigSum_;
  constant::ProxyPtr proxy_;
};

class OpenVPNOutbound : public OpenVPNServer, public ::testing::WithParamInterface<Case> {};

TEST_P(OpenVPNOutbound, FetchesAndEchoesThroughTheTunnel) {
  const Case& c = GetParam();
  StartServer(c);
  if (HasFatalFailure()) return;
  auto p = ParseProxy(Map(c));
  ASSERT_TRUE(p) << p.error().message();
  proxy_ = *p;
  // The proxy parses without error even here, since construction does not contact the server; the
  // refusal appears with the first dial.
  if (c.wrongPassword) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Await(Fetch(proxy_, nginx_->port, "/big"));
    ASSERT_FALSE(r);
    // The refusal ends the handshake when it arrives, not at the handshake's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(r.error().message().starts_with("openvpn server refused authentication: \"AUTH_FAILED"))
        << r.error().message();
    return;
  }
  ExpectFetchAndEcho();
  auto pushed = Adapter()->Pushed();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->cipher, c.cipher);
  ASSERT_EQ(pushed->prefixes.size(), 1u);
  // net30 gives the one address of a point-to-point link, never a network that holds every
  // address.
  EXPECT_EQ(pushed->prefixes[0].Bits(), c.topology == "subnet" ? 24 : 32) << pushed->prefixes[0].String();
  // Only net30 pushes the address of a peer, so in subnet topology the field must remain unset.
  EXPECT_EQ(pushed->peerAddress.IsValid(), c.topology == "net30");
  EXPECT_EQ(pushed->dns, std::vector<IpAddr>{*IpAddr::Parse("10.8.0.53")});
  EXPECT_NE(std::find(pushed->routes.begin(), pushed->routes.end(),
                      transport::openvpn::PushRoute{*Prefix::Parse("192.168.77.0/24"), {}}),
            pushed->routes.end());
  if (c.userPass) {
    // The server's own log confirms that the checker script ran and accepted the user, which a
    // working tunnel alone would not show.
    EXPECT_NE(ReadFile(dir_ / "server.log").find("authentication succeeded for username 'alice'"), std::string::npos);
  }
  // TCP and UDP traffic shared one session; a count of 2 would mean that the session had ended in
  // between.
  EXPECT_EQ(Adapter()->SessionsStarted(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    OpenVPN, OpenVPNOutbound,
    ::testing::Values(C("UdpSubnetAES256Cert"), C("TcpSubnetAES256Cert", "tcp"),
                      C("UdpNet30ChaChaUserPass", "udp", "net30", "CHACHA20-POLY1305", true),
                      C("TcpNet30ChaChaUserPass", "tcp", "net30", "CHACHA20-POLY1305", true),
                      C("TcpSubnetChaChaCert", "tcp", "subnet", "CHACHA20-POLY1305"),
                      // The client's certificate flight is longer than one control packet may
                      // carry.
                      C("UdpRSA4096Cert", "udp", "subnet", "AES-256-GCM", false, false, 4096),
                      C("TcpRSA4096Cert", "tcp", "subnet", "AES-256-GCM", false, false, 4096),
                      C("UdpWrongPasswordIsRefused", "udp", "subnet", "AES-256-GCM", true, true)),
    [](const auto& info) { return info.param.name; });

// The server drops a client it has not heard from for twice its ping-restart (8 s here); our
// pings keep the idle session alive, so a fetch after 10 s idle still goes through it.
TEST_F(OpenVPNServer, IdleUDPSessionOutlivesServerPingRestart) {
  Case c = C("idle");
  // One ping a second, and a restart after four seconds of silence. The server pushes both numbers
  // to the client, as asserted below, but applies twice the second one to itself.
  c.serverExtra = "keepalive 1 4\n";
  StartServer(c);
  if (HasFatalFailure()) return;
  auto p = ParseProxy(Map(c));
  ASSERT_TRUE(p) << p.error().message();
  proxy_ = *p;
  ExpectFetchAndEcho();
  if (HasFatalFailure()) return;
  auto pushed = Adapter()->Pushed();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->ping, 1);
  EXPECT_EQ(pushed->pingRestart, 4);
  // Ten seconds exceed the server's limit of 2 x 4 = 8, so without pings from the client the
  // session would be gone by now.
  std::this_thread::sleep_for(10s);
  ExpectFetchAndEcho();
  // A fetch alone would also succeed over a silently restarted session; the unchanged count shows
  // that it is still the first one.
  EXPECT_EQ(Adapter()->SessionsStarted(), 1);
  EXPECT_EQ(ReadFile(dir_ / "server.log").find("Inactivity timeout"), std::string::npos) << ReadFile(dir_ / "server.log");
}

// A server that goes away ends the session (its ping-restart passes in silence); the next
// dial starts a new one against the server started again.
TEST_F(OpenVPNServer, SilentServerEndsSessionAndNextDialRedials) {
  Case c = C("silent");
  // Gives the client a restart limit of three seconds, well inside the ten seconds the loop below
  // waits for the session's error.
  c.serverExtra = "keepalive 1 3\n";
  StartServer(c);
  if (HasFatalFailure()) return;
  auto p = ParseProxy(Map(c));
  ASSERT_TRUE(p) << p.error().message();
  proxy_ = *p;
  ExpectFetchAndEcho();
  if (HasFatalFailure()) return;
  // Holding the shared pointer keeps the session readable after the adapter has dropped it.
  auto session = Adapter()->SessionForTest();
  ASSERT_TRUE(session);
  const pid_t server = ServerPid();
  // This guard matters: kill with -1 would signal every process the test may signal, and with 0
  // its whole process group.
  ASSERT_GT(server, 0);
  kill(server, SIGSTOP);  // silent, and its tunnel stays
  for (int i = 0; i < 100 && !session->Err(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(session->Err().Is(transport::openvpn::ErrPingRestart())) << session->Err().message();
  // The session's error is set before the pumps have finished their stop, so the adapter gets up
  // to five more seconds to let go of it. Dialling earlier could still meet the old session.
  for (int i = 0; i < 50 && Adapter()->SessionForTest(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Adapter()->SessionForTest());
  // The same server process carries on, with its port and keys unchanged, so the existing proxy
  // can reach it again.
  kill(server, SIGCONT);
  ExpectFetchAndEcho();
  EXPECT_EQ(Adapter()->SessionsStarted(), 2);
}

// The server's renegotiation (a soft reset) ends the session at once, and the next dial
// starts a new one.
TEST_F(OpenVPNServer, SoftResetEndsSessionAndNextDialRedials) {
  Case c = C("reneg");
  // The server starts a renegotiation after four seconds; the loop below allows fifteen for it to
  // show up as the session's error.
  c.serverExtra = "reneg-sec 4\n";
  StartServer(c);
  if (HasFatalFailure()) return;
  auto p = ParseProxy(Map(c));
  ASSERT_TRUE(p) << p.error().message();
  proxy_ = *p;
  ExpectFetchAndEcho();
  if (HasFatalFailure()) return;
  auto session = Adapter()->SessionForTest();
  ASSERT_TRUE(session);
  for (int i = 0; i < 150 && !session->Err(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(session->Err().Is(transport::openvpn::ErrSoftReset())) << session->Err().message();
  // Waits for the adapter to drop this particular session, so that the next fetch does not run
  // into the one that has ended.
  for (int i = 0; i < 50 && Adapter()->SessionForTest() == session; ++i) std::this_thread::sleep_for(100ms);
  ExpectFetchAndEcho();
  // At least two and not exactly two, because another renegotiation may fall between the fetch and
  // the echo and cause a further start.
  EXPECT_GE(Adapter()->SessionsStarted(), 2);
}

// With "remote-dns-resolve", names are resolved by the "dns" servers through the tunnel (here a
// dnsmasq on the server's tunnel address, which knows web.test).
TEST_F(OpenVPNServer, ResolvesNamesThroughTheTunnel) {
  if (!testing::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is missing";
  // Supplies the resolver that the adapter asks for through SetOwnDNS. Each name server is given
  // the adapter itself as its way out, which sends the queries through the tunnel.
  layer3::SetOwnResolverBuilder([](const std::vector<std::string>& servers, constant::ProxyAdapterPtr via,
                                   bool ipv6) -> Result<component::resolver::ResolverPtr> {
    dns::Config cfg;
    for (const auto& s : servers) {
      dns::NameServer ns;
      ns.Net = "udp";
      ns.Addr = s;
      ns.ProxyAdapter = via;
      cfg.Main.push_back(std::move(ns));
    }
    cfg.IPv6 = ipv6;
    return component::resolver::ResolverPtr(dns::NewResolver(cfg).Main);
  });
  // Removes the builder on each way out, failed assertions and skips included, so that it does not
  // reach into later tests.
  struct Unset {
    ~Unset() { layer3::SetOwnResolverBuilder(nullptr); }
  } unset;
  Case c = C("dns");
  StartServer(c);
  if (HasFatalFailure()) return;
  // Has to follow StartServer, as dnsmasq binds to the tunnel address. With no-resolv and no-hosts
  // it has no other source of names, so it can answer for web.test alone.
  testing::Process dnsmasq({"timeout", "120", "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                            "--listen-address=10.8.0.1", "--bind-interfaces", "--port=53",
                            "--address=/web.test/10.8.0.1", "--pid-file=" + (dir_ / "dnsmasq.pid").string()});
  // The space after 53 keeps longer port numbers such as 5353 from matching.
  for (int i = 0; i < 50 && std::system("ss -uln | grep -q '10.8.0.1:53 '") != 0; ++i) std::this_thread::sleep_for(100ms);
  auto m = Map(c);
  m["remote-dns-resolve"] = true;
  m["dns"].push_back("10.8.0.1:53");
  auto p = ParseProxy(m);
  ASSERT_TRUE(p) << p.error().message();
  proxy_ = *p;
  auto body = Await(Fetch(proxy_, nginx_->port, "/big", "web.test"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(Sha256(*body), bigSum_);
  // Checked after the fetch because the adapter builds its resolver during the first start and has
  // none before.
  EXPECT_TRUE(Adapter()->OwnResolver());
  // A name dnsmasq does not know must fail the dial and not fall back to some other resolver.
  auto missing = Await(Fetch(proxy_, nginx_->port, "/big", "nowhere.test"));
  EXPECT_FALSE(missing);
}

// The session itself: the server's pings never come out of ReadIPPacket, and late control
// messages are read (so data behind them keeps flowing).
TEST_F(OpenVPNServer, SessionDropsPingsBeforeTheCaller) {
  // Drives a session without the adapter, its pumps or a stack device, so that the result of each
  // read can be seen directly.
  Case c = C("ping");
  // Pings come every second, while the limit of 30 seconds of silence is far beyond the length of
  // this test.
  c.serverExtra = "keepalive 1 30\n";
  StartServer(c);
  if (HasFatalFailure()) return;
  transport::openvpn::ClientConfig cfg;
  cfg.RemoteHost = "127.0.0.1";
  cfg.RemotePort = port_;
  cfg.Cipher = c.cipher;
  cfg.CA = ReadFile(dir_ / "ca.crt");
  cfg.Cert = ReadFile(dir_ / "chain.crt");
  cfg.Key = ReadFile(dir_ / "client.key");
  cfg.TLSCrypt = ReadFile(dir_ / "tc.key");
  // Prepare returns an error object that converts to false on success, hence the inverted look of
  // this assertion.
  ASSERT_FALSE(transport::openvpn::Prepare(&cfg));
  // The coroutine gets a plain pointer to cfg, which stays valid because Await blocks this frame
  // until the task is done.
  auto r = Await([](transport::openvpn::ClientConfig* cfg) -> Task<Result<std::string>> {
    // The remote address can be parsed directly since the host is an IP literal; a name would have
    // to be resolved first.
    const auto server = Addr::Udp(*AddrPort::Parse(cfg->RemoteAddress()));
    auto conn = co_await dialer::ListenPacket(Context::Background(), "udp", "", server.ToAddrPort());
    if (!conn) co_return Fail(conn.error());
    auto s = transport::openvpn::Session::New(cfg, transport::openvpn::NewDatagramLink(std::move(*conn), server));
    if (!s) co_return Fail(s.error());
    auto before = co_await (*s)->ReadIPPacket();
    // Reading too early must fail at once with this message and not wait for a handshake that
    // nobody has begun.
    if (before || before.error().message() != "openvpn data channel is not ready")
      co_return Fail("read before the handshake did not fail as not ready");
    auto reply = co_await (*s)->Handshake(Context::Background());
    if (!reply) co_return Fail(reply.error());
    // Three pings arrive in 3 s; none of them may come out.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
    // The read is expected to run into the three-second limit: a ping that got through would end
    // it early and be reported as a packet with its size.
    auto got = co_await WithContext(ctx, (*s)->ReadIPPacket());
    std::string out = got ? "packet of " + std::to_string(got->size()) + " bytes" : got.error().message();
    (*s)->Close();
    // Reading from a closed session has to return an error; a packet here fails the test, and a
    // read that never returned would hit Await's limit.
    auto after = co_await (*s)->ReadIPPacket();
    if (after) co_return Fail("read after close gave a packet");
    co_return out;
  }(&cfg));
  ASSERT_TRUE(r) << r.error().message();
  // Only the deadline's message passes, so a session that broke off during the three seconds is
  // not mistaken for a quiet one.
  EXPECT_EQ(*r, errors::ContextDeadline().message());
}

}  // namespace
}  // namespace lunvo::adapter::outbound
