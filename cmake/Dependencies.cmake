# Every dependency comes from a Debian bookworm package (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET GLOBAL lmdb)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET GLOBAL libmaxminddb)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
# QUIC: ngtcp2 0.12 (the congestion hook is written against exactly that version) with its
# GnuTLS crypto back-end.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2=0.12.1)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET GLOBAL libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
if(LUNVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# Asio and Beast are compiled once, in lunvo_asio, instead of in every translation unit.
# The definitions are global so that every target can reuse the one precompiled header.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
add_library(lunvo_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_link_libraries(lunvo_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  fmt::fmt nlohmann_json::nlohmann_json yaml-cpp)
# One precompiled header for the whole tree: every engine target reuses lunvo_asio's
# (lunvo_library, lunvo_test and lunvo_benchmark do so), instead of building its own copy.
target_precompile_headers(lunvo_asio PRIVATE
  <boost/asio.hpp> <boost/asio/experimental/channel.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/concurrent_channel.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <yaml-cpp/yaml.h>
  <expected> <string> <vector> <memory> <functional> <map> <span>)
