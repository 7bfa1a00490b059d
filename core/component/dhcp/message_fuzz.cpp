// libFuzzer target: the OFFER parser takes datagrams from anyone on the local network.
#include <cstddef>
#include <cstdint>

#include "component/dhcp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunvo::component::dhcp;
  auto m = ParseMessage({data, size});
  if (!m) return 0;
  (void)m->Type();
  size_t total = 0;
  for (const auto& [code, value] : m->options) total += value.size();
  // Options are carried in the datagram itself: joined values can never outgrow it.
  if (total > size) __builtin_trap();
  (void)m->DomainNameServers();
  return 0;
}
