#pragma once
// The standard reason phrases of the status codes the engine's HTTP/1 servers answer with.

#include <string_view>

namespace lunvo::component::http {

// "Not Found" for 404; "" for a code without one here.
std::string_view ReasonPhrase(int code);

}  // namespace lunvo::component::http
