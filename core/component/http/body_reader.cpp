#include "component/http/body_reader.h"

#include <charconv>

#include "component/http/request_head.h"

namespace lunvo::component::http {

namespace {
// A chunk-size line is a few hex digits and optional extensions; anything longer is garbage.
constexpr size_t kMaxChunkLine = 4096;
}  // namespace

BodyReader::BodyReader(NetConnPtr&& source, Kind kind, uint64_t length)
    : src_(std::move(source)), r_(std::make_unique<common::net::BufReader>(*src_)), kind_(kind), left_(length) {
  if (kind_ == Kind::Length && left_ == 0) done_ = true;
}

Result<std::unique_ptr<BodyReader>> BodyReader::FromFields(NetConnPtr&& source, std::string_view te,
                                                           std::string_view cl) {
  if (ToLower(te).find("chunked") != std::string::npos) {
    return std::make_unique<BodyReader>(std::move(source), Kind::Chunked);
  }
  cl = Trim(cl);
  if (cl.empty()) return std::make_unique<BodyReader>(std::move(source), Kind::UntilEOF);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc{} || p != cl.data() + cl.size() || n < 0) return Fail("invalid content-length");
  return std::make_unique<BodyReader>(std::move(source), Kind::Length, static_cast<uint64_t>(n));
}

Task<Result<void>> BodyReader::nextChunk() {
  std::string line;
  if (in_chunk_) {
    // The CRLF after the previous chunk's data.
    if (Error e = co_await ReadLine(*r_, line)) co_return Fail(e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e);
    if (Trim(line) != "") co_return Fail("malformed chunked encoding");
    line.clear();
  }
  if (Error e = co_await ReadLine(*r_, line)) co_return Fail(e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e);
  if (line.size() > kMaxChunkLine) co_return Fail("malformed chunked encoding");
  std::string_view s = Trim(line);
  if (auto semi = s.find(';'); semi != std::string_view::npos) s = Trim(s.substr(0, semi));
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 16);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) co_return Fail("malformed chunked encoding");
  in_chunk_ = true;
  left_ = n;
  if (n == 0) {
    // Trailer fields up to the empty line.
    for (;;) {
      line.clear();
      if (Error e = co_await ReadLine(*r_, line)) co_return Fail(e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e);
      if (line == "\r\n" || line == "\n") break;
    }
    done_ = true;
  }
  co_return Result<void>{};
}

Task<Result<size_t>> BodyReader::Read(std::span<std::byte> b) {
  if (done_) co_return Fail(errors::EOF_());
  if (kind_ == Kind::UntilEOF) co_return co_await r_->Read(b);
  if (kind_ == Kind::Chunked && left_ == 0) {
    if (auto c = co_await nextChunk(); !c) co_return Fail(c.error());
    if (done_) co_return Fail(errors::EOF_());
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(b.size(), left_));
  auto n = co_await r_->Read(b.first(want));
  if (!n) co_return Fail(n.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : n.error());
  left_ -= *n;
  if (kind_ == Kind::Length && left_ == 0) done_ = true;
  co_return *n;
}

Task<Result<std::string>> BodyReader::ReadUpTo(size_t max) {
  std::string out;
  std::vector<std::byte> buf(32768);
  while (out.size() < max) {
    const size_t want = std::min(buf.size(), max - out.size());
    auto n = co_await Read(std::span(buf).first(want));
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

}  // namespace lunvo::component::http
