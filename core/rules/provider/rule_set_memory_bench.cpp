// Peak memory of binary rule-set loads (scripts/bench.sh rulesmem [N] [chain MiB]): N file
// providers, each on a file of about 8 KiB that decompresses to just under the 256 MiB output
// cap (the run-length blocks of a decompression bomb: a domain set whose label array is that
// long), load side by side through the providers' own path (the fetcher on the blocking pool).
// Prints the process's peak resident memory (VmHWM) and what the loads returned; one N per run,
// so a figure never carries another run's high-water mark. "chain" loads instead a set whose
// arrays are consistent: one chain of nodes of about MiB decompressed bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "rules/provider/provider.h"
#include "rules/provider/urs_test_util.h"
#include "testing/peak_memory.h"

namespace lunvo::rules::provider {
namespace {

namespace fs = std::filesystem;
using testutil::PutBE64;

// "URS" header, a domain set of one leaves word, one bitmap word and a label array that fills
// the stream to just under the cap with zeros.
std::vector<uint8_t> zerosBomb() {
  std::vector<uint8_t> body{1};
  PutBE64(body, 1);
  body.insert(body.end(), 8, 0);
  PutBE64(body, 1);
  body.insert(body.end(), 8, 0);
  const uint64_t labels = ZstdStream::kMaxOutput - 4096;
  PutBE64(body, labels);
  return testutil::ZstdRunOfZeros(testutil::Urs(0, 1, {}, body), labels);
}

// A set the arrays of which are consistent: one chain of single-label nodes ("aaaa...", no
// leaf), its bitmap words 0xAA... (each node one edge, then its end), about mib MiB in all.
std::vector<uint8_t> chainBomb(uint64_t mib) {
  const uint64_t words = (mib << 20) / 44 / 2 * 2;  // bitmap words; leaves take half as many
  std::vector<uint8_t> head{1};
  PutBE64(head, words / 2);
  auto out = testutil::ZstdRunOfZeros(testutil::Urs(0, 1, {}, head), words / 2 * 8);
  std::vector<uint8_t> bitmap;
  PutBE64(bitmap, words);
  auto run = testutil::ZstdRunOfZeros(bitmap, (words - 1) * 8, 0xAA);
  out.insert(out.end(), run.begin(), run.end());
  // The last word: the chain's last edges, then the last node's end with no edge of its own.
  std::vector<uint8_t> tail;
  PutBE64(tail, 0x6AAAAAAAAAAAAAAAull);
  const uint64_t zeros = words * 32 - 1;
  PutBE64(tail, zeros);
  run = testutil::ZstdRunOfZeros(tail, zeros, 'a');
  out.insert(out.end(), run.begin(), run.end());
  return out;
}

Task<Result<void>> loadAll(std::vector<std::shared_ptr<RuleSetProvider>> ps, std::vector<std::string>* out) {
  std::vector<std::unique_ptr<Channel<Result<void>>>> done;
  auto ex = co_await asio::this_coro::executor;
  for (auto& p : ps) {
    done.push_back(std::make_unique<Channel<Result<void>>>(ex, 1));
    auto* ch = done.back().get();
    asio::co_spawn(ex, p->Initial(), [ch](std::exception_ptr, Result<void> r) { ch->try_send(error_code{}, std::move(r)); });
  }
  for (auto& ch : done) {
    auto [ec, r] = co_await ch->async_receive(use_result);
    out->push_back(ec ? "cancelled" : r ? "loaded" : r.error().message());
  }
  co_return Result<void>{};
}

std::string run(int n, const fs::path& dir) {
  std::vector<std::shared_ptr<RuleSetProvider>> ps;
  for (int i = 0; i < n; ++i) {
    auto v = std::make_shared<component::resource::FileVehicle>((dir / fmt::format("bomb{}.urs", i)).string());
    ps.push_back(RuleSetProvider::New(fmt::format("bomb{}", i), constant::provider::RuleBehavior::Domain,
                                      constant::provider::RuleFormat::UrsRule, Duration::zero(), v, nullptr, {}));
  }
  std::vector<std::string> results;
  (void)RunSync(DefaultRuntime().executor(), loadAll(ps, &results));
  for (auto& p : ps) p->Close();
  std::string summary;
  for (const auto& r : results) summary += (summary.empty() ? "" : "; ") + r;
  return summary;
}

}  // namespace
}  // namespace lunvo::rules::provider

int main(int argc, char** argv) {
  using namespace lunvo::rules::provider;
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // "chain MiB": the consistent chain instead of the zeros (see chainBomb).
  const bool chain = argc > 2 && std::string(argv[2]) == "chain";
  const uint64_t chainMib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  const fs::path dir = fs::temp_directory_path() / fmt::format("lunvo-rulesmem-{}", ::getpid());
  fs::create_directories(dir);
  lunvo::constant::Path().SetHomeDir(dir.string());  // the providers read files inside the home only
  const auto bomb = chain ? chainBomb(chainMib) : zerosBomb();
  for (int i = 0; i < n; ++i) {
    std::ofstream f(dir / fmt::format("bomb{}.urs", i), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bomb.data()), static_cast<std::streamsize>(bomb.size()));
  }
  const long base = lunvo::testing::StatusKb("VmRSS:");
  const std::string outcome = run(n, dir);
  const long peak = lunvo::testing::StatusKb("VmHWM:");
  std::printf("%d side by side, %zu-byte files: peak %ld MB (start %ld MB); %s\n", n, bomb.size(), peak / 1000,
              base / 1000, outcome.substr(0, 300).c_str());
  fs::remove_all(dir);
  lunvo::StopDefaultRuntime();
  return 0;
}
