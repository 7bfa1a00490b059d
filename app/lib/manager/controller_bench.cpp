// The core manager under a burst of pushes: 10,000 "request" and 1,000 "delay" pushes read,
// decoded and handled through TarvoManager into the holders (requests ring, delay map), against
// the protocol client alone reading and decoding the same lines with nobody listening. The two
// alternate over several rounds and the best round of each is compared.
//   scripts/bench.sh controller [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bridge/tarvo_core.h"
#include "common/timing.h"
#include "manager/tarvo_manager.h"
#include "state/global_state.h"
#include "state/holders.h"
#include "state/selectors.h"
#include "testing/push_lines.h"

namespace lunvo::app {
namespace {

constexpr int kRequests = 10000;
constexpr int kDelays = 1000;

using testing::pushLine;

// One delay after every ten requests, as a batch test during browsing sends them.
std::vector<std::string> burst() {
  std::vector<std::string> lines;
  for (int i = 0; i < kRequests; ++i) {
    const Json conn = testing::requestConnection(static_cast<std::size_t>(i));
    lines.push_back(pushLine(Json{{"type", "request"}, {"data", conn}}));
    if (i % (kRequests / kDelays) == 0) {
      int n = i / (kRequests / kDelays);
      lines.push_back(pushLine(Json{{"type", "delay"},
                                {"data", Json{{"name", "node-" + std::to_string(n)},
                                              {"url", "https://www.gstatic.com/generate_204"},
                                              {"value", 40 + n % 300}}}}));
    }
  }
  return lines;
}

class NoTransport final : public TarvoHandler {
public:
  using TarvoHandler::TarvoHandler;
  void sendMessage(const std::string&) override {}
};

// What the controller does with a delay: store it in the delay map.
class Controller final : public ControllerOps {
public:
  explicit Controller(StateHolders& h) : m_h(h) {}
  void handleChangeProfile() override {}
  void updateTarvoConfigDebounce() override {}
  void updateGroupsDebounce() override { ++groupRefreshes; }
  void setDelay(const Delay& d) override { m_h.delayDataSourceProvider.setDelay(d); }
  int groupRefreshes = 0;

private:
  StateHolders& m_h;
};

using Clock = std::chrono::steady_clock;

double rate(std::size_t lines, Clock::duration d) {
  return static_cast<double>(lines) / std::chrono::duration<double>(d).count();
}

// Lines per second through the manager into the holders; checks they all arrived.
double throughManager(const std::vector<std::string>& lines) {
  FakeTimers timers;
  GlobalState global(timers);
  global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
  StateHolders holders(global);
  Selectors selectors(holders);
  TarvoMessage messages;
  NoTransport client(timers, messages);
  TarvoCore core(client);
  Debouncer debouncer(timers);
  Controller controller(holders);
  TarvoManager manager(holders, selectors, core, controller, global, debouncer, messages);
  auto start = Clock::now();
  for (const auto& l : lines) { client.handleLine(l); }
  auto took = Clock::now() - start;
  timers.advance(std::chrono::seconds(5));
  std::size_t delays = 0;
  for (const auto& [url, inner] : holders.delayDataSourceProvider.value()) { delays += inner->size(); }
  if (holders.requestsProvider.value().size() != 1000 || delays != kDelays || controller.groupRefreshes != 1) {
    std::fprintf(stderr, "pushes did not reach the holders (%zu requests kept, %zu delays, %d refreshes)\n",
                 holders.requestsProvider.value().size(), delays, controller.groupRefreshes);
    std::exit(1);
  }
  return rate(lines.size(), took);
}

// Lines per second read and decoded by the protocol client with no listener.
double decodeOnly(const std::vector<std::string>& lines) {
  FakeTimers timers;
  TarvoMessage messages;
  NoTransport client(timers, messages);
  auto start = Clock::now();
  for (const auto& l : lines) { client.handleLine(l); }
  return rate(lines.size(), Clock::now() - start);
}

}  // namespace
}  // namespace lunvo::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto lines = lunvo::app::burst();
  double best = 0, bestDecode = 0;
  for (int r = 0; r < rounds; ++r) {
    best = std::max(best, lunvo::app::throughManager(lines));
    bestDecode = std::max(bestDecode, lunvo::app::decodeOnly(lines));
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("burst: %d request + %d delay pushes (%zu lines), best of %d rounds, load average %.2f\n",
              lunvo::app::kRequests, lunvo::app::kDelays, lines.size(), rounds, load[0]);
  std::printf("through TarvoManager into the holders: %.0f lines/s\n", best);
  std::printf("protocol client decode alone:          %.0f lines/s\n", bestDecode);
  std::printf("ratio (manager / decode): %.2f\n", best / bestDecode);
  return 0;
}
