// Protocol client throughput: "request" pushes (an ActionResult whose data is the JSON text of
// a message, so the connection record is encoded twice) read, decoded and dispatched to the
// requests holder, against a plain JSON parse of the same lines.
//   cmake --build build --target lunvo_app_protocol_bench && build/app/lunvo_app_protocol_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "bridge/tarvo_handler.h"
#include "state/holders.h"
#include "testing/push_lines.h"

namespace lunvo::app {
namespace {

// The index is passed to requestConnection for each line, and the lines are built as text so that
// both benchmarks start from the same input.
std::vector<std::string> pushLines(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(testing::pushLine(Json{{"type", "request"}, {"data", testing::requestConnection(i)}}));
  }
  return lines;
}

// Lets lines be fed straight into handleLine without a socket; outgoing messages are dropped.
class NoTransport final : public TarvoHandler {
public:
  using TarvoHandler::TarvoHandler;
  void sendMessage(const std::string&) override {}
};

// Forwards decoded messages to the state holders, so the measured work includes storing the
// record. The loaded message has no holder here and is ignored.
class ToHolders final : public AppMessageListener {
public:
  explicit ToHolders(StateHolders& h) : m_h(h) {}
  void onLog(const Log& l) override { m_h.logsProvider.add(l); }
  void onDelay(const Delay& d) override { m_h.delayDataSourceProvider.setDelay(d); }
  void onRequest(const Connection& c) override { m_h.requestsProvider.add(c); }
  void onLoaded(const std::string&) override {}

private:
  StateHolders& m_h;
};

// Built once on first use and shared by both benchmarks.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = pushLines(1024);
  return l;
}

// Wires client, message hub, listener and holders together, then feeds one line per iteration,
// starting again at the first after 1024.
void BM_PushDecodeAndDispatch(benchmark::State& state) {
  FakeTimers timers;
  GlobalState global(timers);
  global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
  StateHolders holders(global);
  TarvoMessage messages;
  ToHolders listener(holders);
  messages.addListener(&listener);
  NoTransport client(timers, messages);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.handleLine(lines()[i++ % lines().size()]));
  }
  // Guards against measuring pushes that are silently lost. The holder is expected to stop growing
  // at 1000 records: 300 iterations must leave 300, 5000 must leave 1000.
  auto expected = std::min<std::size_t>(static_cast<std::size_t>(state.iterations()), 1000);
  if (holders.requestsProvider.value().size() != expected) { state.SkipWithError("pushes did not reach the holder"); }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PushDecodeAndDispatch);

// Baseline for the benchmark above: one parse per line, with no second decoding of the nested text
// and no dispatch.
void BM_PlainJsonParse(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines()[i++ % lines().size()];
    Json j = Json::parse(l);
    // Keeps the optimizer from dropping a parse whose result is not used.
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainJsonParse);

}  // namespace
}  // namespace lunvo::app

// The Qt application object exists before the first benchmark creates its objects. Initialize
// takes the benchmark flags out of argv.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
