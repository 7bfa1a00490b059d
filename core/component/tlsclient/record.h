#pragma once
// The TLS record layer: framing, protection for TLS 1.3 and TLS 1.2 AEAD suites, and bounds.
// Incoming bytes are buffered; Next() hands out one record at a time. A record longer than
// the protocol allows, a bad tag or an empty TLS 1.3 inner plaintext is an error naming the
// alert to send.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/base/error.h"
#include "component/tlsclient/crypto.h"

namespace lunvo::component::tlsclient {

inline constexpr uint8_t kRecordChangeCipherSpec = 20;
inline constexpr uint8_t kRecordAlert = 21;
inline constexpr uint8_t kRecordHandshake = 22;
inline constexpr uint8_t kRecordApplicationData = 23;
inline constexpr size_t kMaxPlaintext = 16384;

// Alert descriptions we send.
enum Alert : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertUnsupportedCertificate = 43,
  kAlertCertificateExpired = 45,
  kAlertCertificateUnknown = 46,
  kAlertIllegalParameter = 47,
  kAlertUnknownCA = 48,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertUnsupportedExtension = 110,
  kAlertNoApplicationProtocol = 120,
};

// The text of an error for an alert the peer sent ("remote error: tls: handshake failure").
std::string RemoteAlertText(uint8_t alert);
// An error that ends the connection with an alert to the peer.
Error AlertError(uint8_t alert, std::string text);
// The alert an error carries (kAlertInternalError when none).
uint8_t AlertOf(const Error& e);

class RecordLayer {
public:
  struct Record {
    uint8_t type;
    std::span<uint8_t> data;  // valid until the next call of Next or Append
  };

  void Append(std::span<const uint8_t> in);
  // The next whole record, decrypted; nullopt when more bytes are needed.
  [[nodiscard]] Result<std::optional<Record>> Next();
  // Space to read into (grown as needed) and its commit, for callers that read directly.
  std::span<uint8_t> ReadSpace(size_t want);
  void Commit(size_t n);
  // Bytes of a record Next() needs before it can hand one out (at least 1).
  size_t Want() const;
  // Received bytes not yet handed out as records, and moving up to out.size() of them out (for
  // a reader that takes the stream over from the record layer).
  size_t Buffered() const { return end_ - start_; }
  size_t TakeBuffered(std::span<uint8_t> out);

  // Protects plaintext of the given type as one or more records appended to out.
  void Seal(uint8_t type, std::span<const uint8_t> plain, Bytes& out);

  void SetReadTLS13(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  void SetWriteTLS13(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  void SetReadTLS12(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  void SetWriteTLS12(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  bool ReadProtected() const { return read_ != nullptr; }
  bool WriteProtected() const { return write_ != nullptr; }
  // The version field of plaintext records we send (0x0301 for the first hello).
  void SetPlainVersion(uint16_t v) { plain_version_ = v; }

private:
  struct Dir {
    std::unique_ptr<Aead> aead;
    bool tls13 = true;
    bool explicit_nonce = false;  // TLS 1.2 AES-GCM
    uint64_t seq = 0;
  };
  void nonce(const Dir& d, std::array<uint8_t, 12>& out, const uint8_t* explicit_part) const;

  Bytes in_;
  size_t start_ = 0;  // first unread byte of in_
  size_t end_ = 0;    // end of valid bytes of in_
  std::unique_ptr<Dir> read_;
  std::unique_ptr<Dir> write_;
  uint16_t plain_version_ = 0x0301;
};

}  // namespace lunvo::component::tlsclient
