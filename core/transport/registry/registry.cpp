/*
 * Keeps one process-wide table of client transports by name. Every access holds the table's mutex,
 * and a lookup returns a copy, so callers use an entry without the lock.
 */
#include "transport/registry/registry.h"

#include <map>
#include <mutex>

namespace lunvo::transport {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ClientTransport, std::less<>> clients;
};

Registry& registry() {
  // Built on the first call, so registering from another file's static initialiser works in
  // whatever order those run.
  static Registry* r = new Registry();  // process-wide, never destroyed
  return *r;
}

}  // namespace

bool RegisterClientTransport(std::string name, ClientTransport transport) {
  // Exactly one of Wrap and Make must be set; both or neither is refused.
  if (bool(transport.Wrap) == bool(transport.Make)) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // emplace keeps an existing entry, so a duplicate name returns false and the first registration
  // stands.
  return r.clients.emplace(std::move(name), std::move(transport)).second;
}

std::optional<ClientTransport> FindClientTransport(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.clients.find(name);
  if (it == r.clients.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ClientTransportNames() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, _] : r.clients) names.push_back(name);
  return names;
}

Result<PooledTransportPtr> MakePooledTransport(std::string_view name, const std::any& options) {
  auto t = FindClientTransport(name);
  if (!t) return Failf("{}: transport is not registered", name);
  if (!t->Make) return Failf("{}: transport is not pooled", name);
  // Runs on the copy with the mutex released, so a factory may itself use the registry without
  // deadlock.
  return t->Make(options);
}

namespace detail {
// name is taken by value so that the coroutine owns it however late the task runs.
Task<Result<NetConnPtr>> WrongOptions(std::string name) {
  co_return Failf("{}: transport settings of the wrong type", name);
}
}  // namespace detail

}  // namespace lunvo::transport
