/*
 * Fetches files over HTTP for blocking callers and stores them on disk. Fetch uses the installed
 * fetcher or else runs the engine's coroutine to its end; FetchBody adds the status check, and
 * DownloadToPath hands the body to WriteFileAtomic, so a failed request never touches the target
 * file.
 */
#include "component/geodata/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "component/resource/http_request.h"

namespace lunvo::component::geodata {

namespace {

std::mutex fetcherMu;
Fetcher installedFetcher;  // guarded by fetcherMu

Task<Result<http::Response>> engineFetch(FetchRequest req) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), req.Timeout);
  std::vector<std::pair<std::string, std::string>> headers(req.Headers.begin(), req.Headers.end());
  std::vector<resource::RequestOption> opts{resource::WithMaxBodySize(req.MaxBody)};
  // Every argument is a named local: a temporary made inside the co_await expression may be
  // destroyed twice by g++ 12.
  std::string url = req.Url;
  std::string method = "GET";
  std::optional<std::string> body;
  auto resp = co_await resource::HttpRequest(ctx, std::move(url), std::move(method), std::move(headers),
                                             std::move(body), std::move(opts));
  cancel();
  co_return resp;
}

}  // namespace

void SetFetcher(Fetcher f) {
  std::lock_guard lk(fetcherMu);
  installedFetcher = std::move(f);
}

Result<http::Response> Fetch(const FetchRequest& req) {
  Fetcher f;
  {
    std::lock_guard lk(fetcherMu);
    // Copied so that the download runs without the lock; SetFetcher then affects later calls only.
    f = installedFetcher;
  }
  if (f) return f(req);
  return RunSync(DefaultRuntime().executor(), engineFetch(req));
}

Result<std::string> FetchBody(const std::string& url, std::chrono::nanoseconds timeout,
                              size_t maxBody) {
  FetchRequest req;
  req.Url = url;
  req.Timeout = timeout;
  req.MaxBody = maxBody;
  auto resp = Fetch(req);
  if (!resp) return Fail(resp.error());
  // Redirect statuses that reach this point, such as 304, count as failures too.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Failf("bad response status: {}", resp->Status);
  }
  return std::move(resp->Body);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp fills in the X's within tmp itself and creates the file for its owner only, hence the
  // fchmod below. The same directory keeps the rename within one filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError("open " + path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write may be interrupted or take only part of the bytes; the loop goes on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(SysError("write " + path, e));
    }
    done += size_t(n);
  }
  ::fchmod(fd, mode);
  // The content is synced before the rename, so the new name does not appear ahead of its data.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("write " + path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename " + path, e));
  }
  return {};
}

Result<void> DownloadToPath(const std::string& url, const std::string& path) {
  auto body = FetchBody(url, std::chrono::seconds(90));
  if (!body) return Fail(body.error());
  return WriteFileAtomic(path, *body);
}

}  // namespace lunvo::component::geodata
