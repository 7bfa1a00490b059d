#pragma once
// What the outbound benchmarks share: an adapter built from a proxy map in YAML, and a timed
// GET of a known-size file through it. A failure to build ends the benchmark: its figures
// would mean nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/base/async.h"
#include "common/base/netip.h"
#include "common/structure/structure.h"
#include "constant/adapter.h"
#include "constant/metadata.h"

namespace lunvo::testing {

// Decodes yaml into Option as the outbound factory does and builds the adapter with make.
template <typename Option, typename Make>
std::shared_ptr<constant::ProxyAdapter> AdapterFromYaml(const std::string& yaml, Make make) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  Option o;
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
  auto a = make(o);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().message().c_str());
    std::exit(1);
  }
  return std::shared_ptr<constant::ProxyAdapter>(std::move(*a));
}

// GET of path from the HTTP server on 127.0.0.1:site through the adapter, read to the body's
// known size (not to the end of the stream: the end is not what is measured, and a carrier that
// is slow to pass it on would stall the run); the body bytes received.
inline Task<uint64_t> FetchBody(std::shared_ptr<constant::ProxyAdapter> a, uint16_t site, std::string path,
                                uint64_t size) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = site;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
    co_return 0;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(req)));
  if (!w) co_return 0;
  std::vector<std::byte> buf(256 << 10);
  uint64_t got = 0, head = 0;
  std::string start;
  while (head == 0 || got < head + size) {
    auto n = co_await (*c)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
    if (head == 0) {
      start.append(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(*n, 4096));
      if (auto at = start.find("\r\n\r\n"); at != std::string::npos) head = at + 4;
    }
  }
  (void)(*c)->Close();
  co_return got - head;
}

}  // namespace lunvo::testing
