// The client side of the WireGuard benchmark (scripts/bench/wireguard.sh): the layer-3 download
// client of adapter/outbound/layer3/download_bench.h over the "wireguard" outbound.
#include "adapter/outbound/layer3/download_bench.h"
#include "adapter/outbound/wireguard/adapter.h"

int main(int argc, char** argv) {
  return lunvo::adapter::outbound::bench::DownloadBenchMain(argc, argv, [] { lunvo::adapter::outbound::RegisterWireGuard(); });
}
