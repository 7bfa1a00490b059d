#include "transport/trusttunnel/pool.h"

namespace lunvo::transport::trusttunnel {

PoolLimits EffectivePoolLimits(int64_t maxConnections, int64_t minStreams, int64_t maxStreams) {
  if (maxConnections == 0 && minStreams == 0 && maxStreams == 0) {
    return {.MaxConnections = kDefaultMaxConnections, .MinStreams = kDefaultMinStreams, .MaxStreams = 0};
  }
  return {.MaxConnections = maxConnections, .MinStreams = minStreams, .MaxStreams = maxStreams};
}

std::optional<size_t> PickClient(std::span<const int64_t> loads, const PoolLimits& limits) {
  if (loads.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < loads.size(); ++i) {
    if (loads[i] < loads[best]) best = i;
  }
  const int64_t load = loads[best];
  if (load <= 0) return best;
  if (loads.size() >= kMaxPoolClients) return best;
  if (limits.MaxConnections > 0) {
    if (loads.size() >= size_t(limits.MaxConnections) || load < limits.MinStreams) return best;
    return std::nullopt;
  }
  if (limits.MaxStreams > 0 && load < limits.MaxStreams) return best;
  return std::nullopt;
}

Result<std::unique_ptr<PoolClient>> NewPoolClient(Context ctx, ClientOptions opts) {
  const auto limits = EffectivePoolLimits(opts.MaxConnections, opts.MinStreams, opts.MaxStreams);
  return PoolClient::New(limits, [ctx, opts = std::move(opts)] { return Client::New(ctx, opts); });
}

}  // namespace lunvo::transport::trusttunnel
