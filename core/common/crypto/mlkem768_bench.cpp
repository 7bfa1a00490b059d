// ML-KEM-768 speed: key generation, encapsulation (the server's side of X25519MLKEM768,
// including the key check and matrix expansion) and decapsulation (the client's side).
#include <benchmark/benchmark.h>

#include "common/crypto/mlkem768.h"

namespace lunvo::common::crypto::mlkem768 {
namespace {

void BM_KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto key = DecapsulationKey::Generate();
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGen);

void BM_Encapsulate(benchmark::State& state) {
  auto key = DecapsulationKey::Generate();
  if (!key) {
    state.SkipWithError("key generation failed");
    return;
  }
  for (auto _ : state) {
    auto enc = Encapsulate(key->PublicKey());
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  auto key = DecapsulationKey::Generate();
  auto enc = key ? Encapsulate(key->PublicKey()) : Result<Encapsulation>(Fail("no key"));
  if (!enc) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto secret = key->Decapsulate(enc->ciphertext);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decapsulate);

}  // namespace
}  // namespace lunvo::common::crypto::mlkem768

BENCHMARK_MAIN();
