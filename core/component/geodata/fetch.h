#pragma once
// Downloads of geodata files, web UI archives and core packages. By default they are the
// engine's own requests (resource::HttpRequest): once the dispatcher is handed over, each
// connection goes through the rules like any other engine-internal traffic, and before that it
// is dialled directly. The function is replaceable for tests. Callers block: never call these
// from an io thread.

#include <chrono>
#include <functional>
#include <string>

#include "common/base/error.h"
#include "component/http/client.h"

namespace lunvo::component::geodata {

struct FetchRequest {
  std::string Url;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(90);
  http::Header Headers;
  size_t MaxBody = size_t(512) << 20;
};

using Fetcher = std::function<Result<http::Response>(const FetchRequest& req)>;

// The function every download uses; null puts the default back.
void SetFetcher(Fetcher f);
Result<http::Response> Fetch(const FetchRequest& req);

// A GET whose answer counts only with a 2xx status ("bad response status: %s" otherwise).
Result<std::string> FetchBody(const std::string& url, std::chrono::nanoseconds timeout,
                              size_t maxBody = size_t(512) << 20);

// Writes content to a temporary file beside path and renames it over path, so a reader never
// sees a half-written file and a failure leaves the old file (or none) in place.
Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);

// FetchBody to path through WriteFileAtomic.
Result<void> DownloadToPath(const std::string& url, const std::string& path);

}  // namespace lunvo::component::geodata
