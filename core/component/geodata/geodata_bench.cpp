// Geodata benchmarks, one program:
// - GeoSite lookups per second on one core over a 100,000-entry list (70% full names, 30%
//   domains; half the queries hit) for the succinct group, the hashed group and the raw domain
//   set they are compared with (goal: each group at least 0.8 of the raw set);
// - peak memory added by loading the last code of a 50 MB GeoIP list file, memory-conservative
//   loader against the standard loader (goal: at most 0.5 of the standard loader's);
// - country lookups through IPInstance against raw MMDB_lookup_sockaddr (goal: at least 0.9).
//   Half the addresses miss the database and half hit one record, so the raw side pays one
//   record decode per hit while IPInstance serves repeated records from the thread's cache, as
//   it does with a real country database (a few hundred records behind every network).
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "component/geodata/loader.h"
#include "component/geodata/router.h"
#include "component/mmdb/mmdb.h"
#include "component/trie/domain_set.h"
#include "constant/path.h"

namespace lunvo::component::geodata {
namespace {

constexpr size_t kEntries = 100'000;

std::string word(std::mt19937_64& rng, int lo, int hi) {
  int n = lo + int(rng() % uint64_t(hi - lo + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char('a' + rng() % 26));
  return s;
}

struct SiteCorpus {
  std::vector<Domain> list;
  std::vector<std::string> queries;
};

const SiteCorpus& siteCorpus() {
  static const SiteCorpus c = [] {
    SiteCorpus c;
    std::mt19937_64 rng(1);
    const char* tlds[] = {"com", "net", "org", "cn", "io", "com.cn", "co.jp", "de"};
    for (size_t i = 0; i < kEntries; ++i) {
      std::string name = word(rng, 4, 12) + "." + tlds[rng() % 8];
      c.list.push_back(Domain{rng() % 10 < 7 ? DomainType::Full : DomainType::Domain, name, {}});
    }
    for (size_t i = 0; i < 4096; ++i) {
      if (i % 2) {
        const auto& d = c.list[rng() % kEntries];
        c.queries.push_back(d.type == DomainType::Domain ? "www." + d.value : d.value);
      } else {
        c.queries.push_back("x" + word(rng, 4, 12) + ".example.com");
      }
    }
    return c;
  }();
  return c;
}

template <typename M>
void runLookups(benchmark::State& state, const M& m) {
  const auto& q = siteCorpus().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.MatchDomain(q[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_GeoSite_RawDomainSet(benchmark::State& state) {
  trie::DomainTrie<trie::Empty> t;
  for (const auto& d : siteCorpus().list) {
    (void)t.Insert(d.type == DomainType::Domain ? "+." + d.value : d.value, {});
  }
  auto set = trie::NewDomainSet(t);
  runLookups(state, *set);
}
BENCHMARK(BM_GeoSite_RawDomainSet);

void BM_GeoSite_Succinct(benchmark::State& state) {
  auto m = NewSuccinctMatcherGroup(siteCorpus().list);
  runLookups(state, **m);
}
BENCHMARK(BM_GeoSite_Succinct);

void BM_GeoSite_Hashed(benchmark::State& state) {
  auto m = NewMphMatcherGroup(siteCorpus().list);
  runLookups(state, **m);
}
BENCHMARK(BM_GeoSite_Hashed);

// ---- loaders: peak memory ----

std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}

std::string field(int num, std::string_view payload) {
  return std::string(1, char(num << 3 | 2)) + varint(payload.size()) + std::string(payload);
}

// A GeoIP list of about 50 MB: 250 codes with about 25,000 IPv4 ranges each; "zz" is last.
const std::string& bigListDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/lunvo-geobench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    std::ofstream out(d + "/GeoIP.dat", std::ios::binary);
    std::mt19937_64 rng(2);
    for (int c = 0; c < 250; ++c) {
      std::string code = c == 249 ? "zz" : fmt::format("c{:03}", c);
      std::string entry = field(1, code);
      for (int i = 0; i < 25'000; ++i) {
        uint32_t ip = uint32_t(rng());
        std::string ipb = {char(ip >> 24), char(ip >> 16), char(ip >> 8), 0};
        entry += field(2, field(1, ipb) + std::string("\x10\x18", 2));
      }
      out << field(1, entry);
    }
    return d;
  }();
  return dir;
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Peak memory (kB) that one load adds, measured in a child process so runs do not mix.
long peakOfLoad(const std::string& loader) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    constant::Path().SetHomeDir(bigListDir());
    auto impl = CreateLoaderImplementation(loader);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    long before = statusKb("VmRSS:");
    auto r = (*impl)->LoadIPByPath("GeoIP.dat", "zz");
    long peak = statusKb("VmHWM:") - before;
    if (!r || r->size() != 25'000) peak = -1;
    (void)::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = -1;
  (void)::read(fds[0], &peak, sizeof peak);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return peak;
}

void BM_LoadOneCode(benchmark::State& state, const std::string& loader) {
  bigListDir();
  long peak = 0;
  for (auto _ : state) peak = peakOfLoad(loader);
  state.counters["peak_MB"] = double(peak) / 1024.0;
  state.counters["file_MB"] =
      double(std::filesystem::file_size(bigListDir() + "/GeoIP.dat")) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_LoadOneCode, MemConservative, std::string("memconservative"))->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadOneCode, Standard, std::string("standard"))->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- country database ----

const std::string& countryDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/lunvo-geobench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    std::string cmd = "perl core/component/mmdb/testdata/make_mmdb.pl maxmind " + d + "/geoip.ulvidb";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

const std::vector<IpAddr>& addrs() {
  static const std::vector<IpAddr> v = [] {
    std::vector<IpAddr> v;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1024; ++i) {
      v.push_back(i % 2 ? IpAddr::V4(std::array<uint8_t, 4>{1, 2, 3, uint8_t(rng())})
                        : IpAddr::V4(uint32_t(rng())));
    }
    return v;
  }();
  return v;
}

void BM_Country_IPInstance(benchmark::State& state) {
  constant::Path().SetHomeDir(countryDir());
  mmdb::ReloadIP();
  size_t n = 0, i = 0;
  for (auto _ : state) n += mmdb::IPInstance()->LookupCode(addrs()[i++ & 1023]).size();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Country_IPInstance);

void BM_Country_HeldReader(benchmark::State& state) {
  constant::Path().SetHomeDir(countryDir());
  mmdb::ReloadIP();
  auto r = mmdb::IPInstance();
  size_t n = 0, i = 0;
  for (auto _ : state) n += r->LookupCode(addrs()[i++ & 1023]).size();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Country_HeldReader);

void BM_Country_RawLookup(benchmark::State& state) {
  MMDB_s db;
  if (MMDB_open((countryDir() + "/geoip.ulvidb").c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) std::abort();
  std::vector<sockaddr_in> sas;
  for (const auto& a : addrs()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.Bytes().data(), 4);
    sas.push_back(sa);
  }
  size_t n = 0, i = 0;
  for (auto _ : state) {
    int err = 0;
    auto r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sas[i++ & 1023]), &err);
    if (r.found_entry) {
      MMDB_entry_data_s d;
      if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS && d.has_data) ++n;
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(int64_t(state.iterations()));
  MMDB_close(&db);
}
BENCHMARK(BM_Country_RawLookup);

}  // namespace
}  // namespace lunvo::component::geodata

BENCHMARK_MAIN();
