#pragma once
// A minimal Hysteria2 client for tests: dials a server over loopback QUIC (Salamander optional),
// authenticates over HTTP/3 and sends UDP messages in datagrams. Test-only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::hysteria2::hy2test {

namespace h3 = quic::h3;

// Trusts the test PKI's root (the server's certificate from Pki::ServerTls), names "localhost".
const quic::quictest::Pki& TestPki();

// salamander: the key, empty for none. insecure: the server's certificate is not checked.
Task<Result<quic::ConnectionPtr>> Dial(AddrPort to, std::string salamander = "",
                                       std::chrono::milliseconds handshake = std::chrono::seconds(10),
                                       bool insecure = false);

struct Answer {
  h3::Headers head;
  std::string body;
  std::string status() const { return h3::HeaderValue(head, ":status"); }
};
// One request with an optional body; the whole answer.
Task<Result<Answer>> Ask(h3::SessionPtr s, h3::Headers request, std::string body = "");

h3::Headers AuthRequest(std::string password, uint64_t rx = 0);

struct Client {
  quic::ConnectionPtr conn;
  h3::SessionPtr session;
  Answer answer;  // of the authentication request
};
// Dials and sends the authentication request with password; the answer may be a refusal.
Task<Result<Client>> Authenticate(AddrPort to, std::string password, uint64_t rx = 0, std::string salamander = "",
                                  bool insecure = false);

// Opens a proxied TCP stream to address beside the HTTP/3 session: the request (written in pieces
// of step bytes; 0: in one write), then the server's response. Gives the stream at its first
// relayed byte; a refusal fails with the server's message.
Task<Result<std::unique_ptr<quic::Stream>>> OpenTcp(quic::ConnectionPtr c, std::string address, size_t step = 0);

// Writes data and reads as much back at once (the writes from a task of their own), then ends
// the stream; the bytes read.
Task<Result<std::vector<std::byte>>> EchoThrough(std::unique_ptr<quic::Stream> s, std::vector<std::byte> data);

struct Received {
  std::vector<std::byte> payload;
  std::string address;
  size_t datagrams = 0, largest = 0;
};
// Sends payload to target in session id (fragmented to fit the connection's datagrams) and reads
// datagrams until the answer is whole.
Task<Result<Received>> UdpRoundTrip(quic::ConnectionPtr c, uint32_t id, uint16_t packetId, std::string target,
                                    std::vector<std::byte> payload);

}  // namespace lunvo::transport::hysteria2::hy2test
