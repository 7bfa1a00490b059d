/*
 * Keeps one process-wide table of lookup functions, filled with the resolver front's own on first
 * use. Readers get a reference into that table, so a later swap also changes what an already held
 * reference shows.
 */
#include "component/dialer/lookup.h"

namespace lunvo::component::dialer {

namespace {

LookupFunctions& table() {
  static LookupFunctions t = DefaultLookupFunctions();
  return t;
}

}  // namespace

LookupFunctions DefaultLookupFunctions() {
  LookupFunctions f;
  f.LookupIPv4WithResolver = resolver::LookupIPv4WithResolver;
  f.LookupIPv6WithResolver = resolver::LookupIPv6WithResolver;
  f.LookupIPWithResolver = resolver::LookupIPWithResolver;
  f.LookupIP4P = resolver::LookupIP4P;
  f.ProxyServerResolver = resolver::ProxyServerResolver;
  return f;
}

const LookupFunctions& CurrentLookupFunctions() { return table(); }

LookupFunctions SetLookupFunctions(LookupFunctions fns) { return std::exchange(table(), std::move(fns)); }

}  // namespace lunvo::component::dialer
