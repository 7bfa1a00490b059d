#pragma once
// The resolver that SystemResolver() holds until the DNS package installs its own: asks the
// operating system through getaddrinfo on the runtime's look-up pool. It has no message
// exchange, cache or ECH lookup of its own.

#include "component/resolver/resolver.h"

namespace lunvo::component::resolver {

ResolverPtr NewGetaddrinfoResolver();

}  // namespace lunvo::component::resolver
