#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "component/profile/cachefile/cachefile.h"
#include "component/resource/http_request.h"

namespace lunvo::component::resource {

namespace {
std::atomic<bool> gETag{false};

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(SysError("open " + path, errno));
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(SysError("read " + path, errno));
  return data;
}
}  // namespace

void SetETag(bool on) { gETag.store(on); }
bool ETag() { return gETag.load(); }

Result<void> safeWrite(const std::string& path, std::span<const uint8_t> data) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error::FromCode("mkdir " + dir.string() + ": " + ec.message(), ec));
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return Fail(SysError("create " + tmpl, errno));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Fail(SysError("write " + path, e));
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(SysError("write " + path, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(SysError("rename " + path, e));
  }
  return {};
}

Task<Result<Content>> FileVehicle::Read(Context, common::utils::HashType) {
  std::string path = path_;
  auto read = [path]() -> Result<Content> {
    auto data = readFile(path);
    if (!data) return Fail(data.error());
    auto h = common::utils::MakeHash(std::span<const uint8_t>(*data));
    return Content{std::move(*data), h};
  };
  co_return co_await RunBlocking(std::move(read));
}

Task<Result<Content>> HTTPVehicle::Read(Context parent, common::utils::HashType previous) {
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout_);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, vs] : header_) {
    for (const auto& v : vs) headers.emplace_back(k, v);
  }
  const bool etag = ETag();
  bool conditional = false;
  std::string url = url_;
  if (etag && previous.IsValid()) {
    // The first use opens the cache file (a lock wait of up to 1 s): all of it on the blocking pool.
    auto lookup = [url] { return cachefile::Cache()->GetETagWithHash(url); };
    auto rec = co_await RunBlocking(std::move(lookup));
    if (rec.Hash == previous && !rec.ETag.empty()) {
      headers.emplace_back("If-None-Match", rec.ETag);
      conditional = true;
    }
  }
  std::vector<RequestOption> opts{WithSpecialProxy(proxy_)};
  // A longer body fails the download: a cut subscription could still parse and silently
  // drop proxies.
  if (sizeLimit_ > 0) opts.push_back(WithMaxBodySize(size_t(sizeLimit_)));
  auto resp = co_await HttpRequest(ctx, url, "GET", std::move(headers), std::nullopt, std::move(opts));
  cancel();
  if (!resp) co_return Fail(resp.error());
  if (inRead_) {
    // The hook may store what it reads (the cache file): run it off the io threads, with the
    // status and headers only.
    http::Response head;
    head.StatusCode = resp->StatusCode;
    head.Status = resp->Status;
    head.Headers = resp->Headers;
    auto hook = inRead_;
    auto call = [hook, head]() { hook(head); };
    co_await RunBlocking(std::move(call));
  }
  if (resp->StatusCode == 304 && conditional) co_return Content{{}, previous};
  if (resp->StatusCode < 200 || resp->StatusCode > 299) co_return Fail(resp->Status);
  std::vector<uint8_t> body(resp->Body.begin(), resp->Body.end());
  auto h = common::utils::MakeHash(std::span<const uint8_t>(body));
  if (etag) {
    cachefile::EtagWithHash rec;
    rec.Hash = h;
    rec.ETag = resp->Get("ETag");
    rec.Time = ProcessClock().Wall();
    auto store = [url, rec] { cachefile::Cache()->SetETagWithHash(url, rec); };
    co_await RunBlocking(std::move(store));
  }
  co_return Content{std::move(body), h};
}

}  // namespace lunvo::component::resource
