// libFuzzer target: the Trojan server's request reader (scripts/fuzz.sh). With the first input
// byte odd, a known user's key is put in front of the rest, so the command, the address, the
// UDP frames and the multiplex session behind the authentication are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "listener/trojan/trojan.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/fuzz_conn.h"

using namespace lunvo;

namespace {

// Takes every stream and datagram and drops it at once.
class Sink final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Sink sink;
  std::vector<uint8_t> input;
  if (data[0] & 1) {
    const std::string key = transport::trojan::Key("fuzz");
    input.assign(key.begin(), key.end());
  }
  input.insert(input.end(), data + 1, data + size);
  listener::handler::ListenerConfig hc;
  hc.Tunnel = &sink;
  hc.Type = constant::Type::Trojan;
  auto service = std::make_shared<listener::trojan::Service>();
  service->Handler = *listener::handler::NewListenerHandler(std::move(hc));
  service->Users = {{transport::trojan::Key("fuzz"), "u"}};
  asio::io_context io;
  auto conn = std::make_unique<transport::vmess::fuzzing::BytesConn>(input, io.get_executor());
  asio::co_spawn(io, listener::trojan::HandleConn(service, std::move(conn)), 
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return 0;
}
