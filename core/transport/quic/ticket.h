#pragma once
// What a client reads from a TLS 1.3 NewSessionTicket message (RFC 8446 4.6.1) beyond what
// GnuTLS keeps: whether the server allows early data with the ticket. GnuTLS offers early data
// on any resumption; a server whose ticket carries no early_data extension aborts such a
// handshake, so the client offers it only with tickets that do.

#include <cstdint>
#include <optional>
#include <span>

namespace lunvo::transport::quic {

// The max_early_data_size of the ticket's early_data extension, 0 when the ticket has none;
// nullopt when body (the message without its 4-byte handshake header) is not a well-formed
// NewSessionTicket.
std::optional<uint32_t> TicketMaxEarlyData(std::span<const uint8_t> body);

}  // namespace lunvo::transport::quic
