#include "rules/provider/zstd_stream.h"

#include <archive_entry.h>

#include <algorithm>
#include <string>

#include "component/trie/domain_set.h"

namespace lunvo::rules::provider {

namespace {

constexpr uint64_t kChunk = 1 << 20;

Error archiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error::New(std::string(what) + ": " + (text ? text : "unknown error"));
}

}  // namespace

Result<std::unique_ptr<ZstdStream>> ZstdStream::Open(std::span<const uint8_t> content) {
  struct archive* a = archive_read_new();
  if (a == nullptr) return Fail("zstd: out of memory");
  std::unique_ptr<ZstdStream> s(new ZstdStream(a));
  // Only the built-in decompressor: a warning here means an external program would be run.
  if (archive_read_support_filter_zstd(a) != ARCHIVE_OK) return Fail(archiveError(a, "zstd"));
  if (archive_read_support_format_raw(a) != ARCHIVE_OK) return Fail(archiveError(a, "zstd"));
  if (content.empty()) return Fail("zstd: unexpected EOF");
  if (archive_read_open_memory(a, content.data(), content.size()) != ARCHIVE_OK) {
    return Fail(archiveError(a, "zstd"));
  }
  struct archive_entry* entry = nullptr;
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK) return Fail(archiveError(a, "zstd"));
  // Data without the Zstandard magic passes through the reader untouched: refuse it.
  if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_ZSTD) {
    return Fail("zstd: invalid magic number");
  }
  return s;
}

ZstdStream::~ZstdStream() { archive_read_free(a_); }

Result<void> ZstdStream::ReadFull(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return Fail(archiveError(a_, "zstd"));
    if (n == 0) return Fail(component::trie::ErrLengthInvalid());
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> ZstdStream::Append(std::vector<uint8_t>& out, uint64_t n) {
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min(n, kChunk));
    const size_t old = out.size();
    out.resize(old + step);
    if (auto r = ReadFull(std::span<uint8_t>(out.data() + old, step)); !r) {
      out.resize(old);
      return r;
    }
    n -= step;
  }
  return {};
}

Result<void> ZstdStream::Skip(uint64_t n) {
  uint8_t scratch[16384];
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (auto r = ReadFull(std::span<uint8_t>(scratch, step)); !r) return r;
    n -= step;
  }
  return {};
}

}  // namespace lunvo::rules::provider
