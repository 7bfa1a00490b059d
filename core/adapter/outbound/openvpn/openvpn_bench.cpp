// The client side of the OpenVPN benchmark (scripts/bench/openvpn.sh): the layer-3 download
// client of adapter/outbound/layer3/download_bench.h over the "openvpn" outbound.
#include "adapter/outbound/layer3/download_bench.h"
#include "adapter/outbound/openvpn/openvpn.h"

int main(int argc, char** argv) {
  return lunvo::adapter::outbound::bench::DownloadBenchMain(argc, argv, [] { lunvo::adapter::outbound::RegisterOpenVPN(); });
}
