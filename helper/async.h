#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>

namespace lunvo::helper {

namespace asio = boost::asio;

// Every awaited operation yields its error code instead of throwing.
inline constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// Completion handler for co_spawn: a task that fails is reported on standard error (the
// service's journal), never dropped silently.
struct LogOnError {
  const char* what;
  void operator()(const std::exception_ptr& e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: %s\n", what, ex.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown failure\n", what);
    }
  }
};

}  // namespace lunvo::helper
