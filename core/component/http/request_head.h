#pragma once
// A server's HTTP/1 request-head reader, shared by the HTTP-carried transports: the request line
// split as sent, header fields by lower-case name, every line it read recorded, and the bytes
// its reader held beyond the head.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"

namespace lunvo::component::http {

// A request head past this many recorded bytes fails with ErrHeaderTooLarge.
inline constexpr size_t kMaxRecordedHead = 32768;

// Lower-cased (ASCII) and trimmed of white space at both ends.
std::string ToLower(std::string_view s);
std::string_view Trim(std::string_view s);

// Reads one line through "\n" into out. A line longer than the reader's buffer fails with the
// reader's buffer-full error after its first buffer's worth was appended; a read error keeps the
// bytes that came.
Task<Error> ReadLine(common::net::BufReader& r, std::string& out);

// A parsed request head: request-line parts as sent, fields by lower-case name (first wins).
struct HTTPRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;
  std::string Get(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ReadHeadResult {
  std::optional<HTTPRequestHeader> head;  // absent on failure (err set)
  std::string recorded;                   // every line read (at most kMaxRecordedHead bytes)
  std::vector<std::byte> rest;            // bytes the reader held beyond the last line read
  Error err;
};
// Reads one request head through r (a 4096-byte reader).
Task<ReadHeadResult> ReadHTTPHeader(common::net::BufReader& r);
// "http header too large": a head past the recording limit.
const Error& ErrHeaderTooLarge();

}  // namespace lunvo::component::http
