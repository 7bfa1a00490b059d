#pragma once
// One session of the Mux.Cool multiplexing protocol over a carrier stream, as the one stream of
// a common/mux session: the opening New frame goes out with the first write, every write is a
// Keep frame with data, and reads take the data of Keep frames. Frames from the peer are outside
// input: metadata longer than 512 bytes fails with "invalid metalen", metadata is skipped by its
// declared length whatever its content, and an End frame ends the stream. A carrier read that
// times out fails one read and leaves the session in step for the next call. Close sends the
// session's End frame (once its New frame went out) after the write under way, under a 1 s
// write deadline, then closes the carrier; it never waits.

#include <string>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::v2rayplugin {

struct MuxOption {
  uint16_t ID = 0;
  uint16_t Port = 0;
  std::string Host;
  std::string Type;  // "udp" or TCP
};

// The New frame of a session, as NewMux sends it before the first data.
std::vector<std::byte> MuxNewFrame(const MuxOption& option);

NetConnPtr NewMux(NetConnPtr&& conn, const MuxOption& option);

}  // namespace lunvo::transport::v2rayplugin
