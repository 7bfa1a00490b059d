/*
 * Keeps the engine's home directory, decides whether a configured path may be opened, and finds
 * database files in that directory. FromEnvironment settles home and the extra roots at start, and
 * Path() holds the one record built that way. A check runs Resolve on the path, then RelPath
 * against the roots in turn, then IsLocalPath on the result; the last two normalise with
 * CleanPath. The look-ups all go through find, which lists the directory and remembers the name it
 * matched. A non-recursive mutex guards the home directory and the remembered names, so code
 * holding it must not call HomeDir.
 */
#include "constant/path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>

#include "common/base/strings.h"
#include "common/utils/hex.h"

namespace lunvo::constant {

namespace {

namespace fs = std::filesystem;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}


bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return common::utils::HexEncode(std::span<const uint8_t>(digest, len));
}

std::string homeFromEnvironment(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

bool IsTrue(std::string_view text) { return ParseBool(text).value_or(false); }

std::vector<std::string> ParseSafePaths(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  // In /a;"/b;c" the first ';' is outside the quotes and splits, the second is inside and does
  // not, giving /a and /b;c. An unclosed quote keeps the rest of the text in one part.
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ';' && !quoted) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.emplace_back(text.substr(start));
  std::vector<std::string> out;
  for (auto& p : parts) {
    std::erase(p, '"');
    auto trimmed = trimSpace(p);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  // out is the cleaned text so far, and dotdot is the length that a ".." must not cut into: the
  // leading '/', or the ".." elements already kept. For ../../a/.. the two climbs give ../.. with
  // dotdot 5, a makes it ../../a, and the last .. cuts it back to ../..
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // A "." that ends the text is taken here, so the next test can read p[r + 1] within bounds.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // The slash before the removed element goes too, but a root slash stays because dotdot is
        // 1 there.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::optional<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  const std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  // Find the first element where the two differ.
  const size_t bl = base.size(), tl = targ.size();
  // b0 and t0 mark the start of the current element, bi and ti its end. For base /d/home and
  // target /d/other/a the loop stops with b0 = t0 = 3, at home and other; one climb plus the rest
  // of the target gives ../other/a.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing out of a ".." would need the name of the directory it left, which the text does not
  // hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements remain: climb out of each before going down into the target.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsLocalPath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  const std::string c = CleanPath(p);
  // CleanPath leaves the remaining climbs at the front, so this test is enough: a/../../b becomes
  // ../b and fails, while a name such as ..a passes.
  return !(c == ".." || c.starts_with("../"));
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

const Error& ErrNotSafePath() {
  // Allocated and not freed, so the object outlives static destruction and late callers can still
  // compare against it.
  static const Error& e = *new Error(Error::New("path is not subpath of home directory or SAFE_PATHS"));
  return e;
}

path path::FromEnvironment(const EnvLookup& env) {
  std::string home = JoinPath({homeFromEnvironment(env), ".config", "orvane"});
  std::error_code ec;
  (void)fs::status(home, ec);  // any failure to examine it counts, not only absence
  if (ec) {
    // A defined but empty variable is skipped by JoinPath and leaves the relative path orvane.
    if (auto xdg = env("XDG_CONFIG_HOME")) home = JoinPath({*xdg, "orvane"});
  }
  const auto skip = env("SKIP_SAFE_PATH_CHECK");
  const auto safe = env("SAFE_PATHS");
  // The record holds a mutex and cannot be copied or moved, so it is built directly in the
  // caller's object.
  return path(std::move(home), skip && IsTrue(*skip), ParseSafePaths(safe.value_or("")));
}

path::path(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths)
    : home_dir_(std::move(home_dir)),
      allow_unsafe_path_(allow_unsafe_path),
      safe_paths_(std::move(safe_paths)) {}

std::string path::HomeDir() const {
  std::lock_guard lk(mu_);
  return home_dir_;
}

void path::SetHomeDir(std::string dir) {
  std::lock_guard lk(mu_);
  home_dir_ = std::move(dir);
}

std::string path::Resolve(std::string_view p) const {
  if (!p.empty() && p[0] == '/') return std::string(p);
  return JoinPath({HomeDir(), p});
}

// With home /d/home, the path /d/homework/a.yaml becomes ../homework/a.yaml relative to it, which
// IsLocalPath refuses; a plain prefix test on the text would have let it in.
bool path::IsSafePath(std::string_view p) const {
  if (allow_unsafe_path_) return true;
  const std::string resolved = Resolve(p);
  for (const auto& root : SafePaths()) {
    auto rel = RelPath(root, resolved);
    if (rel && IsLocalPath(*rel)) return true;
  }
  return false;
}

std::vector<std::string> path::SafePaths() const {
  std::vector<std::string> roots;
  roots.reserve(safe_paths_.size() + 1);
  roots.push_back(HomeDir());
  roots.insert(roots.end(), safe_paths_.begin(), safe_paths_.end());
  return roots;
}

Error path::ErrNotSafePath(std::string_view p) const {
  std::string list = "[";
  bool first = true;
  for (const auto& root : SafePaths()) {
    if (!first) list.push_back(' ');
    list += root;
    first = false;
  }
  list.push_back(']');
  // constant:: is needed because the member of the same name hides the sentinel's function.
  return Error::Wrap(fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}",
                                 p, list),
                     constant::ErrNotSafePath());
}

std::string path::GetPathByHash(std::string_view dir, std::string_view key) const {
  return JoinPath({HomeDir(), dir, md5Hex(key)});
}

std::string path::GetAssetLocation(std::string_view file) const { return JoinPath({HomeDir(), file}); }

std::string path::find(std::initializer_list<std::string_view> names, Slot slot,
                       std::optional<std::string_view> fallback) {
  const std::string home = HomeDir();
  if (home.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return {};
  std::vector<std::string> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a directory is kept.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    entries.push_back(it->path().filename().string());
  }
  std::sort(entries.begin(), entries.end());  // byte order of names, as a directory listing gives
  std::lock_guard lk(mu_);
  std::string& recorded = slot == Slot::kGeoIP ? geoip_name_ : slot == Slot::kGeoSite ? geosite_name_ : asn_name_;
  // The listing order decides before the order of names: GEOIP.ULVIDB beats geoip.db because
  // capital letters sort first in byte order.
  for (const auto& name : entries) {
    for (auto want : names) {
      if (equalFold(name, want)) {
        recorded = name;
        return JoinPath({home_dir_, name});
      }
    }
  }
  // Without a match the path may name a file that does not exist, and the recorded name stays as
  // it was.
  return JoinPath({home_dir_, fallback ? *fallback : std::string_view(recorded)});
}

// MMDB and GeoIP share one slot, so GeoIPName gives whichever matched last.
std::string path::MMDB() { return find({"Country.mmdb", "geoip.db", "geoip.ulvidb"}, Slot::kGeoIP, "geoip.ulvidb"); }
std::string path::ASN() { return find({"ASN.mmdb"}, Slot::kASN, std::nullopt); }
std::string path::GeoIP() { return find({"GeoIP.dat"}, Slot::kGeoIP, "GeoIP.dat"); }
std::string path::GeoSite() { return find({"GeoSite.dat"}, Slot::kGeoSite, "GeoSite.dat"); }

std::string path::GeoIPName() const {
  std::lock_guard lk(mu_);
  return geoip_name_;
}
std::string path::GeoSiteName() const {
  std::lock_guard lk(mu_);
  return geosite_name_;
}
std::string path::ASNName() const {
  std::lock_guard lk(mu_);
  return asn_name_;
}

path& Path() {
  static path p = path::FromEnvironment(ProcessEnv());
  return p;
}

}  // namespace lunvo::constant
