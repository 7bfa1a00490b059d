/*
 * Picks one member of a group for each connection, by a strategy chosen when the group is made. A
 * dial waits for the public suffix list if its strategy hashes the host, fetches the current
 * members, lets the strategy function choose one and dials through it. The hashing strategies
 * shorten the host to its registrable domain, so the subdomains of a site share a member. The
 * suffix list is shared by the whole process and published as an immutable snapshot, while the
 * round-robin position and the sticky table belong to one group's strategy function.
 */
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "adapter/outboundgroup/groups.h"
#include "common/base/async.h"
#include "common/base/atomic_shared_ptr.h"
#include "common/utils/hash.h"

namespace lunvo::adapter::outboundgroup {

namespace {

nlohmann::ordered_json names(const std::vector<std::string>& v) {
  // Starts from an explicit array so that an empty list gives [] and not null.
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// ---- Public Suffix List ----

struct SuffixRules {
  std::unordered_set<std::string> normal;     // "co.uk"
  std::unordered_set<std::string> wildcard;   // "ck" for "*.ck"
  std::unordered_set<std::string> exception;  // "www.ck" for "!www.ck"
};

// The list is read once, off the dial path: a lookup takes the current snapshot and never
// waits for a read. Until the first read has ended the snapshot is empty (only the implicit
// "*" rule applies); the first reader, or a consistent-hashing or sticky group when it is made,
// starts the read on the blocking pool. A keyed group's dials wait for it (asynchronously, see
// WaitPublicSuffixList), so its first connections hash the way the later ones do.
std::mutex gPslMu;
std::string gPslPath = "/usr/share/publicsuffix/public_suffix_list.dat";  // guarded by gPslMu
// A background read notes this number before it starts and drops its result if the number has
// moved on, so a slow read of an old path cannot overwrite a newer list.
uint64_t gPslGeneration = 0;                                              // guarded by gPslMu
bool gPslLoading = false;                                                 // guarded by gPslMu
std::vector<std::shared_ptr<Signal>> gPslWaiters;                         // guarded by gPslMu
// Null means no list has been read yet. A list that was read but holds no rules is not null, and
// that difference decides whether a load starts and whether dials wait.
AtomicSharedPtr<const SuffixRules> gRules;

// A file that cannot be opened gives an empty rule set, not an error. It is stored like any other
// list, so waiting dials go on with the implicit "*" rule and the read is not repeated.
std::shared_ptr<const SuffixRules> readRules(const std::string& path) {
  auto r = std::make_shared<SuffixRules>();
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // A rule ends at the first blank, which also drops the carriage return of a CRLF file.
    auto end = line.find_first_of(" \t\r");
    if (end != std::string::npos) line.resize(end);
    if (line.empty() || line.starts_with("//")) continue;
    // Hosts are lower-cased before the lookup, so the rules have to be as well.
    for (char& c : line) c = char(std::tolower((unsigned char)c));
    if (line.starts_with("!")) {
      r->exception.insert(line.substr(1));
    } else if (line.starts_with("*.")) {
      r->wildcard.insert(line.substr(2));
    } else {
      r->normal.insert(line);
    }
  }
  return r;
}

// Stores a list that was read and wakes the dials waiting for one. Under gPslMu.
void storeRules(std::shared_ptr<const SuffixRules> r) {
  gPslLoading = false;
  gRules.store(std::move(r));
  for (auto& w : gPslWaiters) w->try_send(error_code{});
  gPslWaiters.clear();
}

// Starts reading the list on the blocking pool unless it is read or being read.
void startLoad() {
  std::string path;
  uint64_t generation = 0;
  {
    std::lock_guard lk(gPslMu);
    // Checked and set under one lock, so that two callers at the same moment start one read
    // between them.
    if (gPslLoading || gRules.load()) return;
    gPslLoading = true;
    path = gPslPath;
    generation = gPslGeneration;
  }
  asio::post(DefaultRuntime().blocking(), [path, generation] {
    // The file is read without the lock; it is taken only to compare the generation and store the
    // result.
    auto r = readRules(path);
    std::lock_guard lk(gPslMu);
    if (generation != gPslGeneration) return;  // the path changed meanwhile
    storeRules(std::move(r));
  });
}

// Gives a usable set even before the list is read, so callers need no null check.
std::shared_ptr<const SuffixRules> rules() {
  if (auto r = gRules.load()) return r;
  startLoad();
  static const auto empty = std::make_shared<const SuffixRules>();
  return empty;
}

}  // namespace

void SetPublicSuffixListPath(std::string path) {
  // Reads on the caller's thread before locking, so the new list is in force on return. Raising
  // the generation makes a background read still under way discard its result.
  auto r = readRules(path);
  std::lock_guard lk(gPslMu);
  gPslPath = std::move(path);
  ++gPslGeneration;
  storeRules(std::move(r));
}

void ResetPublicSuffixList(std::string path) {
  std::lock_guard lk(gPslMu);
  gPslPath = std::move(path);
  ++gPslGeneration;
  gPslLoading = false;
  gRules.store(nullptr);
}

void PreloadPublicSuffixList() { startLoad(); }

Task<Result<void>> WaitPublicSuffixList() {
  co_await QuietCancellation();
  if (gRules.load()) co_return Result<void>{};
  auto ready = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  bool read = false;
  {
    // The list is checked again under the lock that storeRules runs under. Either the list is seen
    // here, or the signal is registered before the list is stored, so no wake-up is lost. The
    // block ends before startLoad, which takes the same non-recursive mutex.
    std::lock_guard lk(gPslMu);
    read = gRules.load() != nullptr;
    if (!read) gPslWaiters.push_back(ready);
  }
  if (read) co_return Result<void>{};
  startLoad();
  auto [ec] = co_await ready->async_receive(use_result);
  if (!ec) co_return Result<void>{};
  {
    // An interrupted wait takes its own signal out of the list. If the list was stored in the
    // meantime, the signal is already gone and nothing is erased.
    std::lock_guard lk(gPslMu);
    std::erase(gPslWaiters, ready);
  }
  co_return Fail(errors::Canceled());
}

std::string RegistrableDomain(std::string_view hostIn) {
  std::string host(hostIn);
  for (char& c : host) c = char(std::tolower((unsigned char)c));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.front() == '.' || host.find("..") != std::string::npos) return "";
  auto r = rules();
  // Suffix positions: start index of each label.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.') starts.push_back(i + 1);
  }
  const size_t n = starts.size();
  size_t suffixLabels = 1;  // the implicit "*" rule
  for (size_t k = 0; k < n; ++k) {
    const std::string_view suffix = std::string_view(host).substr(starts[k]);
    const size_t labels = n - k;
    if (r->exception.contains(std::string(suffix))) {
      suffixLabels = labels - 1;
      break;  // an exception rule always prevails
    }
    if (r->normal.contains(std::string(suffix))) suffixLabels = std::max(suffixLabels, labels);
    // The wildcard set holds the part after "*.", so it is compared with the suffix one label
    // shorter. With "*.ck", the host "a.b.ck" matches at k = 1 and "b.ck" counts as the suffix.
    if (k + 1 < n && r->wildcard.contains(std::string(std::string_view(host).substr(starts[k + 1])))) {
      suffixLabels = std::max(suffixLabels, labels);
    }
  }
  // A bare suffix such as "co.uk", or a single label such as "localhost", ends here.
  if (suffixLabels >= n) return "";
  return host.substr(starts[n - suffixLabels - 1]);
}

std::string getKey(const constant::Metadata* m) {
  if (!m) return "";
  if (!m->Host.empty()) {
    if (IpAddr::Parse(m->Host)) return m->Host;
    if (auto d = RegistrableDomain(m->Host); !d.empty()) return d;
  }
  // Reached without a host or when the host has no registrable domain. Without a valid address
  // either, the key is "", and all such connections hash alike.
  return m->DstIP.IsValid() ? m->DstIP.String() : "";
}

std::string getKeyWithSrcAndDst(const constant::Metadata* m) {
  const std::string src = m && m->SrcIP.IsValid() ? m->SrcIP.String() : "";
  return src + getKey(m);
}

// Jump consistent hash: when the bucket count goes from n to n + 1, only about one key in n + 1
// moves. The divisor is between 1 and 2^31, so j grows on every pass and the loop ends. Key 0
// becomes 1, j jumps to 2^31, past any int32 count, and the result is bucket 0.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = int64_t(double(b + 1) * (double(int64_t(1) << 31) / double((key >> 33) + 1)));
  }
  return int32_t(b);
}

namespace {

LoadBalance::Strategy consistentHashing(std::string url) {
  PreloadPublicSuffixList();
  return [url](const std::vector<ProxyPtr>& m, const constant::Metadata* md, bool) -> ProxyPtr {
    uint64_t key = common::utils::MapHash(getKey(md));
    const int32_t n = int32_t(m.size());
    // Five successive keys are tried, which may land on the same member again. The scan after them
    // finds a live member if there is one, and with none alive the first member is returned.
    for (int i = 0; i < 5; ++i, ++key) {
      const auto& p = m[size_t(jumpHash(key, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : m) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return m.front();
  };
}

LoadBalance::Strategy roundRobin(std::string url) {
  // Held by shared_ptr so that copies of the strategy function advance one common position.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  return [url, state](const std::vector<ProxyPtr>& m, const constant::Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lk(state->first);
    const size_t n = m.size();
    size_t& start = state->second;
    ProxyPtr result = m.front();
    size_t i = 0;
    for (; i < n; ++i) {
      const auto& p = m[(start + i) % n];
      if (p->AliveForTestUrl(url)) {
        result = p;
        ++i;
        break;
      }
    }
    // The next pick starts after the chosen member. With A, B, C, start 0 and A dead, B is found
    // at i = 1, i becomes 2 and C is next. If all are dead, i equals n and start stays put.
    if (touch) start = (start + i) % n;
    return result;
  };
}

LoadBalance::Strategy stickySessions(std::string url) {
  PreloadPublicSuffixList();
  auto table = std::make_shared<common::lru::LruCache<uint64_t, int>>(common::lru::WithAge(600),
                                                                       common::lru::WithSize(1000));
  return [url, table](const std::vector<ProxyPtr>& m, const constant::Metadata* md, bool) -> ProxyPtr {
    const uint64_t key = common::utils::MapHash(getKeyWithSrcAndDst(md));
    const int32_t n = int32_t(m.size());
    auto nowNs = [] { return uint64_t(ProcessClock().Wall().time_since_epoch().count()); };
    auto [stored, found] = table->Get(key);
    // A stored index can be out of range once the group has shrunk, so it is drawn anew. The clock
    // is mixed into the key so that a redraw after a dead member can reach another one.
    int idx = (!found || stored >= n) ? jumpHash(key + nowNs(), n) : stored;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const auto& p = m[size_t(idx)];
      if (p->AliveForTestUrl(url)) {
        if (!found || stored != idx) table->Set(key, idx);
        return p;
      }
      idx = jumpHash(key + nowNs(), n);
    }
    // After four dead draws the session is pinned to the first member, whether that is alive or
    // not.
    table->Set(key, 0);
    return m.front();
  };
}

}  // namespace

Result<std::shared_ptr<LoadBalance>> LoadBalance::New(const GroupCommonOption& opt,
                                                      std::vector<ProxyProviderPtr> providers, std::string strategy) {
  Strategy fn;
  if (strategy == "consistent-hashing") {
    fn = consistentHashing(opt.URL);
  } else if (strategy == "round-robin") {
    fn = roundRobin(opt.URL);
  } else if (strategy == "sticky-sessions") {
    fn = stickySessions(opt.URL);
  } else {
    return Fail(Errorf("%w: {}", Error::New("unsupported strategy"), strategy));
  }
  auto g = std::shared_ptr<LoadBalance>(new LoadBalance(opt.Name, constant::AdapterType::LoadBalance));
  GroupBaseOption bo{opt.Name,        constant::AdapterType::LoadBalance, opt.Hidden,      opt.Icon,
                     opt.Filter,      opt.ExcludeFilter,                  opt.ExcludeType, opt.TestTimeout,
                     opt.MaxFailedTimes, std::move(providers)};
  if (auto r = Init(*g, bo); !r) return Fail(r.error());
  g->strategyFn_ = std::move(fn);
  g->keyed_ = strategy != "round-robin";
  g->disableUDP_ = opt.DisableUDP;
  g->testUrl_ = opt.URL;
  g->expectedStatus_ = opt.ExpectedStatus;
  return g;
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) {
  auto members = GetProxies(touch);
  // The strategies call front() and index the list, so they must not be given an empty one.
  if (members.empty()) return nullptr;
  return strategyFn_(members, &m, touch);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  // Passes touch as false so that asking does not advance the round-robin position.
  auto p = const_cast<LoadBalance*>(this)->Unwrap(m, false);
  return p && p->IsL3Protocol(m);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // The member depends on the list: without the "co.uk" rule, "a.co.uk" hashes as "co.uk", and
  // with it as "a.co.uk". Waiting has to come before Unwrap.
  if (keyed_) {
    auto listed = co_await WithContext(ctx, WaitPublicSuffixList());
    if (!listed) co_return Fail(listed.error());
  }
  auto member = Unwrap(*metadata, true);
  if (!member) co_return Fail("no member");
  co_return co_await dialThrough(member, ctx, metadata, true, ownHealthCheck());
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (keyed_) {
    auto listed = co_await WithContext(ctx, WaitPublicSuffixList());
    if (!listed) co_return Fail(listed.error());
  }
  auto member = Unwrap(*metadata, true);
  if (!member) co_return Fail("no member");
  co_return co_await listenThrough(member, ctx, metadata);
}

Result<nlohmann::ordered_json> LoadBalance::MarshalJSON() const {
  auto* self = const_cast<LoadBalance*>(this);
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["all"] = names(self->allNames());
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return j;
}

}  // namespace lunvo::adapter::outboundgroup
