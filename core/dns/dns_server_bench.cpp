// The DNS server under load, for scripts/bench.sh dns (dnsperf drives it from outside):
//   lunvo_dns_server_bench <listen ip:port> <upstream ip:port> [fake-ip]
// Serves until the process is ended (SIGTERM). With "fake-ip" names get addresses from 198.18.0.0/16.
#include <unistd.h>

#include <iostream>
#include <string>

#include "dns/config.h"
#include "dns/fake_pool_test.h"
#include "dns/service.h"
#include "log/log.h"

int main(int argc, char** argv) {
  using namespace lunvo;
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <listen ip:port> <upstream ip:port> [fake-ip]\n";
    return 2;
  }
  log::SetLevel(log::LogLevel::Warning);
  dns::Config cfg;
  cfg.Main = {dns::NameServer{"", argv[2], nullptr, "", {}, false}};
  cfg.CacheSize = 65536;
  auto resolvers = dns::NewResolver(cfg);
  const bool fake = argc > 3 && std::string(argv[3]) == "fake-ip";
  auto enhancer = dns::NewEnhancer(false, fake ? constant::DNSMode::FakeIP : constant::DNSMode::Normal,
                                   fake ? std::make_shared<dns::testing::FakePool>("198.18.0.0/16") : nullptr,
                                   nullptr, nullptr, 1, false);
  dns::ReCreateServer(argv[1], dns::NewService(dns::NewHandler(resolvers.Main, enhancer)));
  if (!dns::ServerAddrsForTest().first.IsValid()) return 1;
  for (;;) ::pause();
}
