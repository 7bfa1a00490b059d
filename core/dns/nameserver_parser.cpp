/*
 * Keeps one process-wide parser in a function-local static behind a mutex; callers copy it under
 * the lock and run the copy outside it.
 */
#include "dns/nameserver_parser.h"

#include <mutex>

namespace lunvo::dns {
namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
NameServerParser& Slot() {
  static NameServerParser p;
  return p;
}
}  // namespace

void SetNameServerParser(NameServerParser parser) {
  std::lock_guard lk(Mu());
  Slot() = std::move(parser);
}

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers) {
  NameServerParser p;
  {
    std::lock_guard lk(Mu());
    p = Slot();
  }
  // An empty std::function would throw when called.
  if (!p) return Fail("nameserver parser is not installed");
  return p(servers);
}

}  // namespace lunvo::dns
