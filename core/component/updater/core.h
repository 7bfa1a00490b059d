#pragma once
// Replacement of the running core executable by the newest published build. Every download
// goes over https and trusts the operating system's roots only, with names resolved by the
// operating system: the profile's custom certificates and hosts never apply to it. The package
// is checked against its published SHA-256 digest before anything is unpacked; archive entry
// names are reduced to base names; a replacement that fails puts the backed-up executable
// back.

#include <mutex>
#include <string>

#include "common/base/error.h"

namespace lunvo::component::updater {

struct CoreUpdaterSettings {
  // Download folders (ending in "/") of the two channels; each holds "version.txt", the
  // packages and the digest file.
  std::string ReleaseFolder = "https://github.com/orvane/orvane/releases/latest/download/";
  std::string PrereleaseFolder =
      "https://github.com/orvane/orvane/releases/download/Prerelease-Alpha/";
  // The digest file in each folder: lines of "<sha256 hex>  <package name>".
  std::string DigestFile = "checksums.txt";
  std::string Version;  // the running engine's version text
  std::string System = "linux";
  std::string Arch = "amd64";
  std::string Level;  // processor-level text of the build
  std::string PackageExt = ".gz";
  std::string ExeSuffix;  // ".exe" on systems that name executables so
  // A PEM file whose certificates are trusted beside the system's roots. Tests only: the
  // control plane fills it from CORE_UPDATE_TEST_CA_FILE, set by the tests that serve a
  // release folder from a local https server.
  std::string ExtraTrustFile;
};

enum class Channel { Release, Prerelease };
// "alpha" (any case) or an alpha engine version picks the pre-release channel.
Channel PickChannel(std::string_view channel, std::string_view engineVersion);

class CoreUpdater {
public:
  explicit CoreUpdater(CoreUpdaterSettings s) : s_(std::move(s)) {}
  Result<void> Update(const std::string& currentExePath, std::string_view channel, bool force);

  static constexpr size_t kMaxPackageSize = 33554432;

private:
  Result<void> update(const std::string& exe, std::string_view channel, bool force);
  CoreUpdaterSettings s_;
  std::mutex mu_;
};

}  // namespace lunvo::component::updater
