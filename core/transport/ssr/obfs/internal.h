#pragma once
// The disguises' constructors, for the registry.

#include "transport/ssr/obfs/obfs.h"

namespace lunvo::transport::ssr::obfs {

ObfsPtr newPlain(const Base& b);
ObfsPtr newHTTPSimple(const Base& b);
ObfsPtr newHTTPPost(const Base& b);
ObfsPtr newRandomHead(const Base& b);
ObfsPtr newTLS12Ticket(const Base& b);

inline constexpr size_t kReadSize = 32768;

}  // namespace lunvo::transport::ssr::obfs
