#pragma once
// The server side of the gRPC tunnel: an HTTP/2 request handler that answers tunnel calls as a
// gRPC server would and hands each one, as a stream connection, to the protocol's handler.

#include <functional>
#include <string>

#include "component/h2/session.h"
#include "common/base/netconn.h"

namespace lunvo::transport::gun {

// Handles one tunnel connection to its end before returning.
using ConnHandler = std::function<Task<void>(NetConnPtr conn)>;

// A request is a tunnel call when its path equals the service path, its method is POST and its
// content type begins with "application/grpc"; anything else goes to fallback (absent: 404).
component::h2::Session::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                                 component::h2::Session::Handler fallback = nullptr);

}  // namespace lunvo::transport::gun
