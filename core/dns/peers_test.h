#pragma once
// DNS peers started by the tests on loopback: dnsmasq with fixed records and the fault
// injector of testdata/fault_dns.py (python3-dnslib).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::dns::testing {

// n distinct loopback ports free for TCP and UDP at the moment of the call, drawn below the
// kernel's ephemeral range and reserved against the other test processes running beside us (a
// port two tests drew at once gave one test the other's server, which vanished mid-test).
inline std::vector<uint16_t> FreePorts(size_t n) {
  std::vector<uint16_t> out;
  while (out.size() < n) {
    const uint16_t p = lunvo::testing::FreePort(true);
    if (p == 0) break;  // none left: the caller's server start then fails and says so
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  out.resize(n, 0);
  return out;
}

struct DnsPeer {
  uint16_t port = 0;
  lunvo::testing::Process proc;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// dnsmasq answering a.example A 1.2.3.4 and AAAA 2001:db8::1 (TTL 600), b.example A 5.6.7.8,
// many.example with 60 A records (too many for 512 bytes) and txt.example TXT "hello".
inline DnsPeer StartDnsmasq() {
  DnsPeer p;
  p.port = FreePorts(1)[0];
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=127.0.0.1",
                                   "--user=root", "--pid-file=", "--local-ttl=600", "-p", std::to_string(p.port),
                                   "--host-record=a.example,1.2.3.4,2001:db8::1", "--host-record=b.example,5.6.7.8",
                                   "--txt-record=txt.example,hello"};
  for (int i = 0; i < 60; ++i) argv.push_back("--host-record=many.example,10.0.0." + std::to_string(i + 1));
  p.proc = lunvo::testing::Process(argv);
  if (!lunvo::testing::WaitTcp(p.port)) p.port = 0;
  return p;
}

inline DnsPeer StartFaultServer() {
  DnsPeer p;
  p.port = FreePorts(1)[0];
  p.proc = lunvo::testing::Process({"/usr/bin/python3", "testdata/fault_dns.py", std::to_string(p.port)});
  if (!lunvo::testing::WaitTcp(p.port)) p.port = 0;
  return p;
}

// unbound answering a.example A 1.2.3.4 and b.example A 5.6.7.8 from local data, over DNS
// over TLS on tls_port and DNS over HTTPS (HTTP/2, path /dns-query) on https_port, with a
// certificate for localhost and 127.0.0.1 issued by a test root. Idle TLS connections are
// closed after idle_ms; max_streams > 0 limits the HTTP/2 streams open at once per connection.
// Whether a DNS-over-TLS server on the loopback port answers a query (a.example, A) on a fresh
// connection; each step is bounded by the socket's one-second time-outs.
inline bool AnswersOverTls(uint16_t port) {
  const int fd = ::lunvo::testing::ConnectLoopback(port, std::chrono::seconds(1));
  if (fd < 0) return false;
  bool ok = false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // Length 27, id 0x4242, recursion desired, one question: a.example IN A.
    static const unsigned char query[] = {0, 27, 0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7,
                                          'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    unsigned char reply[512];
    if (SSL_write(ssl, query, sizeof query) == int(sizeof query)) {
      const int n = SSL_read(ssl, reply, sizeof reply);
      ok = n >= 4 && reply[2] == 0x42 && reply[3] == 0x42;
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

struct Unbound {
  uint16_t tls_port = 0;
  uint16_t https_port = 0;
  std::unique_ptr<component::tls::tlstest::TempDir> dir;
  std::string root_pem;  // the test root that issued the certificate's chain
  lunvo::testing::Process proc;
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tls_port); }
};

inline Unbound StartUnbound(int idle_ms = 30000, int max_streams = 0) {
  namespace tt = component::tls::tlstest;
  Unbound u;
  u.dir = std::make_unique<tt::TempDir>();
  auto pki = tt::MakePki();
  u.root_pem = pki.root.cert_pem;
  const std::string cert = u.dir->Write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  const std::string key = u.dir->Write("key.pem", pki.leaf.key_pem);
  const auto ports = FreePorts(2);
  u.tls_port = ports[0];
  u.https_port = ports[1];
  std::string conf = "server:\n";
  conf += "  interface: 127.0.0.1@" + std::to_string(u.tls_port) + "\n";
  conf += "  interface: 127.0.0.1@" + std::to_string(u.https_port) + "\n";
  conf += "  tls-port: " + std::to_string(u.tls_port) + "\n";
  conf += "  https-port: " + std::to_string(u.https_port) + "\n";
  conf += "  http-endpoint: \"/dns-query\"\n";
  conf += "  tls-service-key: \"" + key + "\"\n  tls-service-pem: \"" + cert + "\"\n";
  conf += "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  directory: \"" + u.dir->path() + "\"\n";
  conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n";
  conf += "  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 64\n";
  conf += "  tcp-idle-timeout: " + std::to_string(idle_ms) + "\n";
  if (max_streams > 0) conf += "  http-max-streams: " + std::to_string(max_streams) + "\n";
  conf += "  local-zone: \"example.\" static\n";
  conf += "  local-data: \"a.example. 600 IN A 1.2.3.4\"\n";
  conf += "  local-data: \"b.example. 600 IN A 5.6.7.8\"\n";
  conf += "remote-control:\n  control-enable: no\n";
  const std::string path = u.dir->Write("unbound.conf", conf);
  u.proc = lunvo::testing::Process({"unbound", "-d", "-c", path});
  if (!lunvo::testing::WaitTcp(u.tls_port) || !lunvo::testing::WaitTcp(u.https_port)) {
    u.tls_port = u.https_port = 0;
    return u;
  }
  // An open port is not yet a server that answers: the tests' first query must not be the
  // one that finds out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AnswersOverTls(u.tls_port)) {
    if (std::chrono::steady_clock::now() > until) {
      u.tls_port = u.https_port = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return u;
}

// dnsdist serving DNS over HTTP on http_port and DNS over HTTPS (HTTP/1.1 and HTTP/2 by ALPN)
// on https_port, path /dns-query, in front of a dnsmasq from StartDnsmasq().
struct Dnsdist {
  DnsPeer backend;
  uint16_t http_port = 0, https_port = 0;
  std::unique_ptr<component::tls::tlstest::TempDir> dir;
  lunvo::testing::Process proc;
};

inline Dnsdist StartDnsdist() {
  namespace tt = component::tls::tlstest;
  Dnsdist d;
  d.backend = StartDnsmasq();
  if (d.backend.port == 0) return d;
  d.dir = std::make_unique<tt::TempDir>();
  auto pki = tt::MakePki();
  const std::string cert = d.dir->Write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  const std::string key = d.dir->Write("key.pem", pki.leaf.key_pem);
  // A few tries: a port drawn free can be taken by a test running beside us before dnsdist
  // binds it, and dnsdist then exits.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto ports = FreePorts(3);
    const uint16_t udp = ports[0];  // plain DNS, UDP and TCP
    d.http_port = ports[1];
    d.https_port = ports[2];
    std::string conf;
    conf += "setSecurityPollSuffix(\"\")\n";
    conf += "setLocal(\"127.0.0.1:" + std::to_string(udp) + "\")\n";
    // The backend is forced up: dnsdist's health checks (one probe a second, one miss marks the
    // backend down) would otherwise fail queries whenever a loaded machine delays one probe.
    conf += "newServer({address=\"" + d.backend.Addr() + "\"}):setUp()\n";
    conf += "addDOHLocal(\"127.0.0.1:" + std::to_string(d.http_port) + "\", nil, nil, \"/dns-query\")\n";
    conf += "addDOHLocal(\"127.0.0.1:" + std::to_string(d.https_port) + "\", \"" + cert + "\", \"" + key +
            "\", \"/dns-query\")\n";
    const std::string path = d.dir->Write("dnsdist.conf", conf);
    d.proc = lunvo::testing::Process({"dnsdist", "--supervised", "--disable-syslog", "-C", path});
    if (lunvo::testing::WaitTcp(d.http_port, 15000) && lunvo::testing::WaitTcp(d.https_port, 15000)) return d;
  }
  d.http_port = d.https_port = 0;
  return d;
}

}  // namespace lunvo::dns::testing
