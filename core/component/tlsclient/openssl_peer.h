#pragma once
// Test and benchmark support: an OpenSSL server in a thread of this process, on a loopback
// port, that runs a given function on each accepted TLS session. Blocking I/O on its own
// thread, so it never touches the io_context under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "component/tls/tls_testing.h"

namespace lunvo::component::tlsclient::testutil {

class OpenSslPeer {
public:
  struct Options {
    int version = TLS1_3_VERSION;
    std::string ciphersuites{};  // TLS 1.3; empty: OpenSSL's default
    std::string cipher_list{};   // TLS 1.2
    std::string groups{};        // empty: OpenSSL's default
    std::function<void(SSL_CTX*)> configure{};  // runs last on the context (callbacks)
  };
  // Serves `sessions` connections one after another with fn, then ends.
  OpenSslPeer(const Options& o, int sessions, std::function<void(SSL*)> fn)
      : issued_(tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}})) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, o.version);
    SSL_CTX_set_max_proto_version(ctx_, o.version);
    SSL_CTX_use_certificate(ctx_, issued_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, issued_.key.get());
    SSL_CTX_set_num_tickets(ctx_, 0);
    if (!o.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, o.ciphersuites.c_str());
    if (!o.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx_, o.cipher_list.c_str());
    if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx_, o.groups.c_str());
    if (o.configure) o.configure(ctx_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, sessions, fn = std::move(fn)] {
      for (int i = 0; i < sessions; ++i) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) fn(ssl);
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~OpenSslPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // The server certificate's PEM, to trust it.
  const std::string& certPEM() const { return issued_.cert_pem; }

private:
  tls::tlstest::Issued issued_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lunvo::component::tlsclient::testutil
