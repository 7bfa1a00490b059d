#include "listener/inbound/server_runner.h"

#include <map>
#include <mutex>

namespace lunvo::listener::inbound {
namespace {

std::mutex& runnersMu() {
  static std::mutex mu;
  return mu;
}
// The transparent comparator lets find() take a string_view without building a std::string.
std::map<std::string, ServerRunner, std::less<>>& runners() {
  static std::map<std::string, ServerRunner, std::less<>> m;
  return m;
}

}  // namespace

bool RegisterServerRunner(std::string kind, ServerRunner runner) {
  if (!runner) return false;
  std::lock_guard lock(runnersMu());
  return runners().emplace(std::move(kind), std::move(runner)).second;
}

ServerRunner FindServerRunner(std::string_view kind) {
  std::lock_guard lock(runnersMu());
  auto it = runners().find(kind);
  return it == runners().end() ? ServerRunner{} : it->second;
}

bool RegisterServer(const ServerRegistration& server) {
  const bool added = server.run && RegisterServerRunner(std::string(server.kind), server.run);
  if (server.installSlot) server.installSlot();
  return added;
}

}  // namespace lunvo::listener::inbound
