#pragma once
// The engine's data directory ("home"), the rule that decides which configured file paths may be
// opened, and the look-up of the geodata database files kept in that directory.
//
// One record serves the whole process (Path()). It is complete when the engine starts; only the
// home directory is replaced once more by the control plane's init action, before traffic flows.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::constant {

// Truth values of the process-wide switches: "1", "t", "T", "TRUE", "true", "True" and "0", "f",
// "F", "FALSE", "false", "False"; anything else is no value (nullopt).
std::optional<bool> ParseBool(std::string_view text);
// True exactly when the text is one of the true spellings above.
bool IsTrue(std::string_view text);

// SAFE_PATHS: split at ';' (a part in double quotes may hold ';'; quotes are removed), each part
// trimmed of surrounding white space, empty parts dropped, order kept.
std::vector<std::string> ParseSafePaths(std::string_view text);

// Slash-only path helpers (the platform's rules on POSIX).
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with '/' and cleans the result; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
// The path of target relative to base, or nullopt when one is absolute and the other is not
// (or base climbs out with "..").
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// Not empty, not absolute, and does not climb out with "..".
bool IsLocalPath(std::string_view p);

// Reads an environment variable; nullopt when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

// The sentinel of refused paths: every error made by ErrNotSafePath(path) wraps it, so callers
// test with err.Is(ErrNotSafePath()).
const Error& ErrNotSafePath();

class path {
public:
  // The record as the engine starts it: home from the user's home directory (else the working
  // directory) joined with ".config/orvane", or $XDG_CONFIG_HOME/orvane when that does not exist
  // and XDG_CONFIG_HOME is defined; SKIP_SAFE_PATH_CHECK and SAFE_PATHS as above.
  static path FromEnvironment(const EnvLookup& env);

  path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths);
  path(const path&) = delete;
  path& operator=(const path&) = delete;

  std::string HomeDir() const;
  void SetHomeDir(std::string dir);
  const std::string& ConfigFile() const { return config_file_; }
  bool AllowUnsafePath() const { return allow_unsafe_path_; }

  // An absolute path unchanged; a relative one joined under the home directory.
  std::string Resolve(std::string_view p) const;
  // True when the resolved path lies inside the home directory or one of the SAFE_PATHS roots
  // (a root itself counts as inside), or when the check is switched off.
  bool IsSafePath(std::string_view p) const;
  // The home directory followed by the SAFE_PATHS roots.
  std::vector<std::string> SafePaths() const;
  // The error for a refused path: "path is not subpath of home directory or SAFE_PATHS: <path>
  // \n allowed paths: [<roots separated by spaces>]".
  Error ErrNotSafePath(std::string_view p) const;

  // home/dir/<md5 of key in lower-case hex>.
  std::string GetPathByHash(std::string_view dir, std::string_view key) const;
  std::string GetAssetLocation(std::string_view file) const;

  // Geodata files: the first regular entry of the home directory (in name order) whose name
  // matches ignoring case; its exact name is recorded. An unreadable home gives "".
  std::string MMDB();
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();

  // The database names recorded by the look-ups (read by the geodata loaders).
  std::string GeoIPName() const;
  std::string GeoSiteName() const;
  std::string ASNName() const;

private:
  enum class Slot { kGeoIP, kGeoSite, kASN };
  std::string find(std::initializer_list<std::string_view> names, Slot slot,
                   std::optional<std::string_view> fallback);

  mutable std::mutex mu_;
  std::string home_dir_;  // guarded by mu_
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
  std::string geoip_name_ = "GeoIP.dat";    // guarded by mu_
  std::string geosite_name_ = "GeoSite.dat";  // guarded by mu_
  std::string asn_name_ = "ASN.mmdb";       // guarded by mu_
};

// The process-wide record, made from the process environment on first use.
path& Path();

}  // namespace lunvo::constant
