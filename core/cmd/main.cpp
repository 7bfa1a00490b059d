// LunvoCore: dials back to the application and serves its commands over that one connection.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "cmd/channel.h"
#include "cmd/server.h"
#include "adapter/outbound/protocols/protocols.h"
#include "component/geodata/geodata.h"
#include "config/dns_section.h"
#include "hub/executor.h"
#include "hub/route/route.h"
#include "listener/tun/slot.h"

int main(int argc, char** argv) {
  using namespace lunvo;
  if (argc < 2) {
    std::cout << "Arguments error" << std::endl;
    return 1;
  }
  // A reply written after the application closed its end must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto engine = hub::NewRealEngine();
  config::SetGeneralControl(hub::executor::NewGeneralControl(engine));
  hub::route::Install(engine);
  adapter::outbound::RegisterProtocols();
  listener::tun::RegisterTun();
  config::RegisterNameServerParser();
  component::geodata::InstallGeoData();
  auto& runtime = DefaultRuntime();
  auto server = std::make_shared<cmd::CommandServer>(engine, runtime.executor());
  server->InstallHooks();

  auto fd = cmd::Dial(argv[1]);
  if (!fd) {
    std::cerr << fd.error().message() << std::endl;
    std::fflush(nullptr);
    ::_exit(2);
  }
  const int writeFd = ::dup(*fd);
  auto sink = std::make_shared<cmd::LineSink>(runtime.executor(), writeFd);
  server->SetWriter([sink](std::string line) { sink->Write(std::move(line)); });

  cmd::ReadLines(*fd, [&](std::string_view line) { return server->HandleLine(line); });

  // Requests still at work are not waited for.
  server->SetWriter(nullptr);
  ::shutdown(*fd, SHUT_RDWR);
  ::close(*fd);
  std::fflush(nullptr);
  ::_exit(0);
}
