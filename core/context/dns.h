#pragma once
// DNSContext: the context one served DNS query runs in. It is the caller's cancellation context
// (deadline, cancellation, values answered by that context unchanged, so it can be passed
// wherever a Context is expected) plus a random identifier and the answering path the handlers
// record: "raw" (the resolver), "fakeip" (the fake-IP pool) or "host" (the hosts table).

#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/utils/uuid.h"

namespace lunvo::context {

class DNSContext : public lunvo::Context {
public:
  // The caller's context with a fresh version-4 identifier and no path yet.
  explicit DNSContext(const lunvo::Context& ctx);

  // One query has one context: copies would split the recorded path, so only moves exist.
  DNSContext(const DNSContext&) = delete;
  DNSContext& operator=(const DNSContext&) = delete;
  DNSContext(DNSContext&&) = default;
  DNSContext& operator=(DNSContext&&) = default;

  const common::utils::UUID& ID() const { return id_; }
  // Set only by the task serving the query; empty until a handler sets it.
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

private:
  common::utils::UUID id_;
  std::string tp_;
};

inline constexpr std::string_view DNSTypeHost = "host";
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";
inline constexpr std::string_view DNSTypeRaw = "raw";

// A DNSContext for one query served under ctx.
DNSContext NewDNSContext(const lunvo::Context& ctx);

}  // namespace lunvo::context
