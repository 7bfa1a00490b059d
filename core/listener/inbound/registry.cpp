/*
 * Keeps one process-wide table from type text to builder, which the functions here read or change
 * under its mutex.
 */
#include "listener/inbound/registry.h"

#include <map>
#include <mutex>

namespace lunvo::listener::inbound {

namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, ListenerKindBuilder, std::less<>> kinds;
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, never destroyed
  return *r;
}

}  // namespace

bool RegisterListenerKind(std::string type, ListenerKindBuilder builder) {
  if (!builder) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // emplace keeps the first builder of a type; a second one yields false.
  return r.kinds.emplace(std::move(type), std::move(builder)).second;
}

ListenerKindBuilder FindListenerKind(std::string_view type) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.kinds.find(type);
  // The caller gets a copy and runs it without the lock.
  return it == r.kinds.end() ? ListenerKindBuilder() : it->second;
}

std::vector<std::string> ListenerKinds() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> types;
  for (const auto& [type, _] : r.kinds) types.push_back(type);
  return types;
}

}  // namespace lunvo::listener::inbound
