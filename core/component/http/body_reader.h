#pragma once
// An HTTP/1.1 message body read as a stream: exactly Content-Length bytes, chunked transfer
// coding decoded, or everything up to the end of the connection. The end of the body reads as
// errors::EOF_().

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/net/buffered_conn.h"

namespace lunvo::component::http {

class BodyReader {
public:
  enum class Kind { Length, Chunked, UntilEOF };
  // source is owned (the reader reads it through a buffer of its own).
  BodyReader(NetConnPtr&& source, Kind kind, uint64_t length = 0);
  // From a message's framing fields: "transfer-encoding" containing "chunked" (lower-cased),
  // else an absent or empty "content-length" (until the end), else that many bytes; a length that
  // is no decimal number, or is negative, fails with "invalid content-length".
  ~BodyReader() {
    if (src_) (void)src_->Close();
  }
  static Result<std::unique_ptr<BodyReader>> FromFields(NetConnPtr&& source, std::string_view transferEncoding,
                                                        std::string_view contentLength);

  Task<Result<size_t>> Read(std::span<std::byte> b);
  // Reads up to max bytes, stopping at the end of the body (a read error is returned).
  Task<Result<std::string>> ReadUpTo(size_t max);
  NetConn& Source() { return *src_; }

private:
  Task<Result<void>> nextChunk();
  NetConnPtr src_;
  std::unique_ptr<common::net::BufReader> r_;
  Kind kind_;
  uint64_t left_ = 0;  // of the body (Length) or of the current chunk (Chunked)
  bool done_ = false;
  bool in_chunk_ = false;
};

}  // namespace lunvo::component::http
