#pragma once
// Learning the DNS servers of a network from its DHCP server: one DISCOVER broadcast out of an
// interface, and the name-server option of the first OFFER that answers it. No lease is ever
// requested or held.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/channel.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"

namespace lunvo::component::dhcp {

// "DHCP not responding": no matching OFFER before the context ended.
const Error& ErrNotResponding();
// "DNS option not found": the first matching OFFER named no DNS server, or reading failed.
const Error& ErrDNSOptionNotFound();

// The DNS servers the DHCP server on ifaceName offers, in the order it lists them.
Task<Result<std::vector<IpAddr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName);

// A UDP socket on port 68 of every address, bound to ifaceName and allowed to broadcast.
Task<Result<NetPacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName);

// Carries the one outcome of receiveOffer: the servers of the first matching OFFER, or nothing
// when that OFFER had none or the socket failed first.
using OfferQueue = Channel<std::optional<std::vector<IpAddr>>>;

// Reads datagrams from conn until the first OFFER for xid, then puts exactly one message on
// queue and returns; other messages, other transaction ids and garbage are skipped.
Task<void> receiveOffer(std::shared_ptr<NetPacketConn> conn, std::shared_ptr<OfferQueue> queue, uint32_t xid);

}  // namespace lunvo::component::dhcp
