#pragma once
// Finding the obfuscation table a client uses when the server holds several: each candidate
// tries to read a valid client hello from the bytes received so far; more bytes are read only
// while some candidate still runs out of them.

#include <vector>

#include "common/net/buffered_conn.h"
#include "transport/sudoku/config.h"

namespace lunvo::transport::sudoku {

struct ProbeOutcome {
  TablePtr table;              // set on success
  std::vector<uint8_t> probe;  // every byte taken from the reader, also on failure
  Error err;
};

// reader: the handshake's read-ahead over the client connection. At most kMaxTableCandidates
// candidates; the first in order that decodes a hello wins; a lone candidate is taken untried.
Task<ProbeOutcome> SelectTableByProbe(common::net::BufReader& reader, const ProtocolConfig& cfg,
                                      std::vector<TablePtr> candidates, asio::any_io_executor ex);

// A good client hello (type, decoding, clock) read from the bytes with table under the
// pre-shared server keys; a probe that runs out gives end of data.
Task<Result<void>> ProbeHandshakeBytes(std::span<const uint8_t> probe, const ProtocolConfig& cfg, TablePtr table,
                                       asio::any_io_executor ex);

}  // namespace lunvo::transport::sudoku
