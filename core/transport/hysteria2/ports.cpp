#include "transport/hysteria2/ports.h"

#include <algorithm>

#include "common/utils/ranges.h"

namespace lunvo::transport::hysteria2 {

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  auto ranges = common::utils::NewUnsignedRanges<uint16_t>(text);
  if (!ranges) return Fail(ranges.error());
  std::vector<uint16_t> out;
  for (const auto& r : *ranges) {
    for (uint32_t p = r.Start(); p <= r.End(); ++p) out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

Result<HopInterval> ParseHopInterval(std::string_view text) {
  auto r = common::utils::NewUnsignedRange<uint32_t>(text);
  if (!r) return Fail(r.error());
  uint64_t lo = r->Start();
  if (lo == 0) lo = 30;
  else if (lo < 5) lo = 5;
  const uint64_t hi = std::max<uint64_t>(r->End(), lo);
  return HopInterval{std::chrono::seconds(lo), std::chrono::seconds(hi)};
}

}  // namespace lunvo::transport::hysteria2
