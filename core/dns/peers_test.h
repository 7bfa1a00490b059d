#pragma once
// DNS peers started by the tests on loopback: dnsmasq with fixed records and the fault
// injector of testdata/fault_dns.py (python3-dnslib).

#include <string>
#include <vector>

#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::dns::testing {

struct DnsPeer {
  uint16_t port = 0;
  lunvo::testing::Process proc;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// dnsmasq answering a.example A 1.2.3.4 and AAAA 2001:db8::1 (TTL 600), b.example A 5.6.7.8,
// many.example with 60 A records (too many for 512 bytes) and txt.example TXT "hello".
inline DnsPeer StartDnsmasq() {
  DnsPeer p;
  p.port = lunvo::testing::FreePort(false);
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
  p.port = lunvo::testing::FreePort(false);
  p.proc = lunvo::testing::Process({"/usr/bin/python3", "testdata/fault_dns.py", std::to_string(p.port)});
  if (!lunvo::testing::WaitTcp(p.port)) p.port = 0;
  return p;
}

// unbound answering a.example A 1.2.3.4 and b.example A 5.6.7.8 from local data, over DNS
// over TLS on tls_port and DNS over HTTPS (HTTP/2, path /dns-query) on https_port, with a
// certificate for localhost and 127.0.0.1 issued by a test root. Idle TLS connections are
// closed after idle_ms.
struct Unbound {
  uint16_t tls_port = 0;
  uint16_t https_port = 0;
  std::unique_ptr<component::tls::tlstest::TempDir> dir;
  lunvo::testing::Process proc;
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tls_port); }
};

inline Unbound StartUnbound(int idle_ms = 30000) {
  namespace tt = component::tls::tlstest;
  Unbound u;
  u.dir = std::make_unique<tt::TempDir>();
  auto pki = tt::MakePki();
  const std::string cert = u.dir->Write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  const std::string key = u.dir->Write("key.pem", pki.leaf.key_pem);
  u.tls_port = lunvo::testing::FreePort(false);
  u.https_port = lunvo::testing::FreePort(false);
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
  conf += "  local-zone: \"example.\" static\n";
  conf += "  local-data: \"a.example. 600 IN A 1.2.3.4\"\n";
  conf += "  local-data: \"b.example. 600 IN A 5.6.7.8\"\n";
  conf += "remote-control:\n  control-enable: no\n";
  const std::string path = u.dir->Write("unbound.conf", conf);
  u.proc = lunvo::testing::Process({"unbound", "-d", "-c", path});
  if (!lunvo::testing::WaitTcp(u.tls_port) || !lunvo::testing::WaitTcp(u.https_port)) u.tls_port = u.https_port = 0;
  return u;
}

}  // namespace lunvo::dns::testing
