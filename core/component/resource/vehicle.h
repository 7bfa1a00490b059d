#pragma once
// Where provider content comes from: a local file (FileVehicle) or an HTTP download kept as a
// local copy (HTTPVehicle), and safeWrite, which stores a copy so that no reader ever sees a
// half-written file.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "component/http/client.h"
#include "constant/provider/provider.h"

namespace lunvo::component::resource {

using Content = std::pair<std::vector<uint8_t>, common::utils::HashType>;

// The general setting "etag-support": conditional downloads with the stored ETag.
void SetETag(bool on);
bool ETag();

// Writes data to path through a temporary file in the same folder (mode 0600) renamed over
// the old file; missing folders are made (0700). A crash leaves the old copy or the new one.
// Every file operation here holds to the safe-path rule of the data directory for the file
// actually reached (constant/safe_file.h): a link leaving the allowed roots is refused.
Result<void> safeWrite(const std::string& path, std::span<const uint8_t> data);
// The stored copy at path and its modification time; nullopt when it cannot be opened.
std::optional<std::pair<std::vector<uint8_t>, WallTime>> readStoredCopy(const std::string& path);
// Sets the copy's access and modification times to now; a copy that cannot be opened is left.
void touchStoredCopy(const std::string& path, WallTime now);

class FileVehicle final : public constant::provider::Vehicle {
public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  std::string Url() const override { return ""; }
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::File; }
  // The whole file and its MD5; the previous hash is not used.
  Task<Result<Content>> Read(Context ctx, common::utils::HashType previous) override;
  Result<void> Write(std::span<const uint8_t> content) override { return safeWrite(path_, content); }

private:
  std::string path_;
};

using Headers = std::map<std::string, std::vector<std::string>>;

class HTTPVehicle final : public constant::provider::Vehicle {
public:
  // sizeLimit: the largest body accepted (0 or less: no limit); a longer body fails the read.
  HTTPVehicle(std::string url, std::string path, std::string proxy, Headers header, Duration timeout,
              int64_t sizeLimit)
      : url_(std::move(url)), path_(std::move(path)), proxy_(std::move(proxy)), header_(std::move(header)),
        timeout_(timeout), sizeLimit_(sizeLimit) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  std::string Url() const override { return url_; }
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  // A 304 answer to a conditional request gives no bytes and the previous hash.
  Task<Result<Content>> Read(Context ctx, common::utils::HashType previous) override;
  Result<void> Write(std::span<const uint8_t> content) override { return safeWrite(path_, content); }
  // Sees every response (any status, headers without the body) before the body is used; it
  // runs on the blocking pool and may do file I/O.
  void SetInRead(std::function<void(const http::Response&)> hook) { inRead_ = std::move(hook); }

private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  Headers header_;
  Duration timeout_;
  int64_t sizeLimit_;
  std::function<void(const http::Response&)> inRead_;
};

// The vehicle of a provider of type "file" or "http" (what both the proxy and the rule
// providers read). A file's path must resolve to a safe path of the data directory; a download
// is kept at its path when one is given (held to the same rule), else at the data directory's
// copy for the URL's hash in hashFolder ("proxies", "rules"), and each download has 20 s.
struct VehicleOptions {
  std::string Type;  // "file" or "http"
  std::string Path;
  std::string URL;
  std::string Proxy;
  Headers Header;
  int64_t SizeLimit = 0;
  std::string HashFolder;
};
Result<constant::provider::VehiclePtr> NewVehicle(const VehicleOptions& o);

}  // namespace lunvo::component::resource
