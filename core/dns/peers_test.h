#pragma once
// DNS peers started by the tests on loopback: dnsmasq with fixed records and the fault
// injector of testdata/fault_dns.py (python3-dnslib).

#include <string>
#include <vector>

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

}  // namespace lunvo::dns::testing
