#include "context/dns.h"

namespace lunvo::context {

DNSContext::DNSContext(const lunvo::Context& ctx) : lunvo::Context(ctx), id_(common::utils::NewUUIDV4()) {}

DNSContext NewDNSContext(const lunvo::Context& ctx) { return DNSContext(ctx); }

}  // namespace lunvo::context
