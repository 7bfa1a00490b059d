#pragma once
// One SNTP exchange (RFC 5905, client mode): the request, the checks on the reply and the
// clock offset ((T2 - T1) + (T3 - T4)) / 2, positive when the server is ahead.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"

namespace lunvo::ntp {

struct SntpResult {
  WallTime Transmit;  // the server's transmit time (T3)
  Duration Offset;
};

// A 48-byte client request carrying t1 as its transmit time.
std::vector<uint8_t> MakeSntpRequest(WallTime t1);
// Checks a reply to the request sent at t1 and received at t4: 48 bytes or more, server mode,
// a version the client speaks, not a kiss-o'-death (stratum 0), an originate time equal to
// the request's transmit time, and a transmit time that is set.
Result<SntpResult> ParseSntpReply(std::span<const uint8_t> reply, WallTime t1, WallTime t4);

// Sends one datagram to address ("host:port") and gives back the first reply from that peer.
using Exchange = std::function<Task<Result<std::vector<uint8_t>>>(
    Context ctx, std::string address, std::vector<uint8_t> request)>;
// The exchange over a plain UDP socket of this host.
Exchange DirectExchange();

// One exchange within timeout, timed with the process clock.
Task<Result<SntpResult>> QuerySntp(const Exchange& exchange, std::string address,
                                   std::chrono::steady_clock::duration timeout);

// A duration as "1.5s", "350ms", "2m3s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace lunvo::ntp
