#pragma once
// Offered by a TLS layer so that a wrapper above it can step around its record protection once
// both peers have agreed to send the inner bytes unprotected: the layer tells its version, the
// connection its records travel on, and hands over what it holds, first the bytes it has
// decrypted and not yet given out, then the record bytes it has received and not yet opened.
// The Take calls belong to the reading side (one reader at a time, as for Read).

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/netconn.h"

namespace lunvo {

class TLSLayer {
public:
  virtual ~TLSLayer() = default;
  virtual bool HandshakeComplete() const = 0;
  // The negotiated protocol version (0x0304 for TLS 1.3); 0 before the handshake ends.
  virtual uint16_t NegotiatedVersion() const = 0;
  // The connection below, which carries the records.
  virtual NetConn* RecordConn() const = 0;
  // Decrypted bytes not yet read: their count, and moving up to out.size() of them out.
  virtual size_t DecryptedPending() const = 0;
  virtual size_t TakeDecrypted(std::span<std::byte> out) = 0;
  // Received bytes not yet taken as records.
  virtual size_t UndecryptedPending() const = 0;
  virtual size_t TakeUndecrypted(std::span<std::byte> out) = 0;
};

}  // namespace lunvo
