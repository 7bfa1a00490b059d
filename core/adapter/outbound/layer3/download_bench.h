#pragma once
// The client side of the layer-3 download benchmarks (scripts/bench/wireguard.sh and
// scripts/bench/openvpn.sh set up the peers); each program registers its outbound kind and
// hands its arguments here:
//   ours <proxy-map-file> <ip> <port> <path>   GET path through the outbound the map names
//   plain <ip> <port> <path>                   the same GET over a kernel socket (the reference
//                                             client's tunnel is a kernel TUN)
// Each reads the response to its end and prints "bytes=N seconds=S cpu=C", C being this
// process's CPU seconds (user and system) spent from the dial to the last byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "adapter/parser.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound::bench {

inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::string request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
}

inline Task<Result<uint64_t>> fetchThrough(constant::ProxyPtr p, std::string ip, uint16_t port, std::string path) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse(ip);
  m->DstPort = port;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  const std::string req = request(path);
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  (void)(*c)->Close();
  co_return total;
}

inline int ours(const char* file, const char* ip, const char* port, const char* path) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto p = adapter::ParseProxy(YAML::Load(text.str()));
  if (!p) {
    std::fprintf(stderr, "proxy: %s\n", p.error().message().c_str());
    return 1;
  }
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(DefaultRuntime().executor(), fetchThrough(*p, ip, uint16_t(std::stoi(port)), path), asio::use_future);
  if (f.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "fetch timed out\n");
    std::_Exit(1);
  }
  auto r = f.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  if (!r) {
    std::fprintf(stderr, "fetch: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("bytes=%llu seconds=%.3f cpu=%.3f\n", static_cast<unsigned long long>(*r), secs, cpu);
  (void)(*p)->Close();
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads need no orderly end here
}

inline int plain(const char* ip, const char* port, const char* path) {
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(port)));
  inet_pton(AF_INET, ip, &a.sin_addr);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string req = request(path);
  if (send(fd, req.data(), req.size(), 0) != ssize_t(req.size())) return 1;
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) total += uint64_t(n);
  close(fd);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes=%llu seconds=%.3f cpu=%.3f\n", static_cast<unsigned long long>(total), secs, cpuSeconds() - cpu0);
  return 0;
}


inline int DownloadBenchMain(int argc, char** argv, void (*registerKind)()) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ours" && argc == 6) {
    registerKind();
    return ours(argv[2], argv[3], argv[4], argv[5]);
  }
  if (mode == "plain" && argc == 5) return plain(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s ours <proxy-map-file> <ip> <port> <path> | plain <ip> <port> <path>\n", argv[0]);
  return 2;
}

}  // namespace lunvo::adapter::outbound::bench
