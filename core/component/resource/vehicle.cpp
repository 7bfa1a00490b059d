/*
 * Reads provider content from a file or over HTTP and returns the bytes with their hash, and
 * handles the copy kept on disk. NewVehicle checks the path and picks the kind of vehicle. An HTTP
 * read can be conditional: it stores the ETag with the hash of the body under the URL, and a later
 * read sends that ETag only if the caller still holds content with the same hash. File and cache
 * work in the Read methods goes to the blocking pool.
 */
#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "component/profile/cachefile/cachefile.h"
#include "component/resource/http_request.h"
#include "constant/path.h"
#include "constant/safe_file.h"

namespace lunvo::component::resource {

namespace {
// Atomic because the setting may change while downloads run.
std::atomic<bool> gETag{false};

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  auto text = constant::ReadSafeFile(constant::Path(), path);
  if (!text) return Fail(text.error());
  return std::vector<uint8_t>(text->begin(), text->end());
}
}  // namespace

void SetETag(bool on) { gETag.store(on); }
bool ETag() { return gETag.load(); }

Result<void> safeWrite(const std::string& path, std::span<const uint8_t> data) {
  return constant::WriteSafeFile(constant::Path(), path, data);
}

std::optional<std::pair<std::vector<uint8_t>, WallTime>> readStoredCopy(const std::string& path) {
  auto fd = constant::OpenSafeRead(constant::Path(), path);
  if (!fd) return std::nullopt;
  struct stat st{};
  // Taken from the open descriptor, so time and bytes belong to the same file even if a new copy
  // is renamed over the path meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::vector<uint8_t> data;
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal may interrupt the read before any byte arrived; that is no end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read, as an unreadable copy is re-fetched
    data.insert(data.end(), buf, buf + n);
  }
  WallTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::make_pair(std::move(data), mtime);
}

void touchStoredCopy(const std::string& path, WallTime now) {
  auto fd = constant::OpenSafeRead(constant::Path(), path);
  if (!fd) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  struct timespec ts[2];
  // Splits nanoseconds since the epoch: 1'500'000'000 gives 1 s and 500'000'000 ns.
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  (void)::futimens(fd->get(), ts);
}

Task<Result<Content>> FileVehicle::Read(Context, common::utils::HashType) {
  std::string path = path_;
  auto read = [path]() -> Result<Content> {
    auto data = readFile(path);
    if (!data) return Fail(data.error());
    // The hash must be taken before the bytes are moved into the result.
    auto h = common::utils::MakeHash(std::span<const uint8_t>(*data));
    return Content{std::move(*data), h};
  };
  co_return co_await RunBlocking(std::move(read));
}

Task<Result<Content>> HTTPVehicle::Read(Context parent, common::utils::HashType previous) {
  // The time starts here, so the ETag lookup below uses up part of it.
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout_);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, vs] : header_) {
    for (const auto& v : vs) headers.emplace_back(k, v);
  }
  // Read once, so a change of the setting during the download does not split the lookup from the
  // store.
  const bool etag = ETag();
  bool conditional = false;
  std::string url = url_;
  if (etag && previous.IsValid()) {
    // The first use opens the cache file (a lock wait of up to 1 s): all of it on the blocking pool.
    auto lookup = [url] { return cachefile::Cache()->GetETagWithHash(url); };
    auto rec = co_await RunBlocking(std::move(lookup));
    // If the caller holds other content than the ETag describes, a 304 would make it keep the
    // wrong bytes; it then gets a full download.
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
  // The body is already in resp, so the context is no longer needed.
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
  // A 304 without a condition set above, say from an If-None-Match among the configured headers,
  // fails the range test below, as there is no known content to keep.
  if (resp->StatusCode == 304 && conditional) co_return Content{{}, previous};
  if (resp->StatusCode < 200 || resp->StatusCode > 299) co_return Fail(resp->Status);
  std::vector<uint8_t> body(resp->Body.begin(), resp->Body.end());
  auto h = common::utils::MakeHash(std::span<const uint8_t>(body));
  if (etag) {
    cachefile::EtagWithHash rec;
    rec.Hash = h;
    // Empty when the server sends none; such a record never makes a request conditional.
    rec.ETag = resp->Get("ETag");
    rec.Time = ProcessClock().Wall();
    auto store = [url, rec] { cachefile::Cache()->SetETagWithHash(url, rec); };
    // The record is stored before the caller has the body. If the caller then fails to keep it,
    // its hash differs from the record and the next read is a full one.
    co_await RunBlocking(std::move(store));
  }
  co_return Content{std::move(body), h};
}

Result<constant::provider::VehiclePtr> NewVehicle(const VehicleOptions& o) {
  auto& paths = constant::Path();
  // The check is on the resolved path, the one the vehicle will use.
  auto checkedPath = [&](const std::string& p) -> Result<std::string> {
    std::string resolved = paths.Resolve(p);
    if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
    return resolved;
  };
  if (o.Type == "file") {
    auto p = checkedPath(o.Path);
    if (!p) return Fail(p.error());
    return constant::provider::VehiclePtr(std::make_shared<FileVehicle>(*p));
  }
  // Types other than "file" end up here as HTTP; a given path replaces this default.
  std::string path = paths.GetPathByHash(o.HashFolder, o.URL);
  if (!o.Path.empty()) {
    auto p = checkedPath(o.Path);
    if (!p) return Fail(p.error());
    path = *p;
  }
  return constant::provider::VehiclePtr(
      std::make_shared<HTTPVehicle>(o.URL, path, o.Proxy, o.Header, std::chrono::seconds(20), o.SizeLimit));
}

}  // namespace lunvo::component::resource
