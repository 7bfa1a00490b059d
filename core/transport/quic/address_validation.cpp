// Address-validation tokens. A server issues one in a NEW_TOKEN frame after each handshake, and
// when it must validate addresses it answers a client that brings no token of its own with a
// Retry, whose token the client echoes. A client keeps NEW_TOKEN tokens in its token store and
// sends the newest one in its next Initial to the same server.

#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/conn_impl.h"

namespace lunvo::transport::quic {
namespace {

// A client echoes a Retry's token at once: a few seconds cover a slow path.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

}  // namespace

std::optional<AddressCheck> Endpoint::checkAddress(const ngtcp2_pkt_hd& hd, const Addr& from) {
  sockaddr_storage sa{};
  socklen_t salen = ToSockaddr(from, sa);
  auto* addr = reinterpret_cast<const ngtcp2_sockaddr*>(&sa);
  ngtcp2_tstamp now = Now();
  const uint8_t* token = hd.token.base;
  size_t tokenLen = hd.token.len;
  AddressCheck check;
  if (tokenLen > 0 && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&check.odcid, token, tokenLen, tokenSecret.data(), tokenSecret.size(),
                                         hd.version, addr, salen, &hd.dcid, kRetryTokenLifetime, now) == 0) {
      check.validated = true;
      check.retried = true;
      return check;
    }
    // The client already went through our Retry (a second one would be ignored): refuse it.
    std::vector<uint8_t> pkt(1500);
    auto n = ngtcp2_crypto_write_connection_close(pkt.data(), pkt.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) {
      pkt.resize(static_cast<size_t>(n));
      SendRaw(std::move(pkt), from);
    }
    return std::nullopt;
  }
  if (tokenLen > 0 && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
    auto lifetime = static_cast<ngtcp2_duration>(serverCfg.AddressTokenLifetime.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_regular_token(token, tokenLen, tokenSecret.data(), tokenSecret.size(), addr, salen,
                                           lifetime, now) == 0) {
      check.validated = true;
      return check;
    }
  }
  // No token, or one that is forged, expired or for another address: the client proves its
  // address by echoing a Retry's token.
  ngtcp2_cid retryScid;
  retryScid.datalen = kCidLen;
  Random(retryScid.data, kCidLen);
  uint8_t retryToken[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tlen = ngtcp2_crypto_generate_retry_token(retryToken, tokenSecret.data(), tokenSecret.size(), hd.version, addr,
                                                 salen, &retryScid, &hd.dcid, now);
  if (tlen < 0) return std::nullopt;
  std::vector<uint8_t> pkt(1500);
  auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &retryScid, &hd.dcid, retryToken,
                                     static_cast<size_t>(tlen));
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    SendRaw(std::move(pkt), from);
    ++refused.retried;
  }
  return std::nullopt;
}

void ConnImpl::issueToken() {
  uint8_t token[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
  auto& secret = ep->tokenSecret;
  auto n = ngtcp2_crypto_generate_regular_token(token, secret.data(), secret.size(),
                                                reinterpret_cast<const ngtcp2_sockaddr*>(&remoteSa_), remoteLen_, Now());
  // Without it the client goes through a Retry next time, if the server asks for one at all.
  if (n > 0) (void)ngtcp2_conn_submit_new_token(conn, token, static_cast<size_t>(n));
}

void ConnImpl::onNewToken(const uint8_t* token, size_t len) {
  if (!cfg.Tokens || len == 0) return;
  cfg.Tokens->Put(sessionName, std::string(reinterpret_cast<const char*>(token), len));
}

}  // namespace lunvo::transport::quic
