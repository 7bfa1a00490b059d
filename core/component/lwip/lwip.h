#pragma once
// Private copies of lwIP. Debian's lwIP keeps its whole state in globals, so one loaded library
// is one stack. Every stack of the process gets its own copy of the library: the file is copied
// into an anonymous memory file and loaded from there, locally, so each copy has its own globals
// while all share the one libc and heap. Nothing links lwIP: a linked copy sits in the global
// scope, and a locally loaded copy's internal calls would bind to it instead of to itself.
// lwIP has no teardown, so copies are never unloaded; the adapters' stacks hand theirs back to a
// pool for the next stack instead.
//
// lwIP's headers define macros of their own: include this header only in the sources that
// drive a stack. The package's options header declares the core-lock functions without C
// linkage, hence the block.

// The system's TCP header has a TCP_MSS of its own.
#undef TCP_MSS
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

// The tree's own options (options/lwipopts.h) must be the ones in force: the library is built
// with them, and struct layouts follow them.
#ifndef LUNVO_LWIP_OPTIONS
#error "lwIP's headers were found without the tree's options"
#endif

#include <memory>

#include "common/base/error.h"

namespace lunvo::component::lwip {

// The functions called through a copy.
#define LUNVO_LWIP_FUNCTIONS(X)                                                                                   \
  X(lwip_init) X(sys_check_timeouts)                                                                         \
  X(sys_timeouts_sleeptime) X(ip_input) X(netif_add_noaddr) X(netif_remove) X(netif_set_default) X(netif_set_up) \
  X(netif_set_link_up) X(pbuf_alloc) X(pbuf_free) X(pbuf_take) X(pbuf_copy_partial) X(tcp_new_ip_type)            \
  X(tcp_bind) X(tcp_listen_with_backlog_and_err) X(tcp_connect) X(tcp_abort) X(tcp_close) X(tcp_shutdown)        \
  X(tcp_arg) X(tcp_accept) X(tcp_recv) X(tcp_sent) X(tcp_err) X(tcp_recved) X(tcp_write) X(tcp_output)           \
  X(udp_new_ip_type) X(udp_bind) X(udp_sendto) X(udp_recv) X(udp_remove)

// The data a copy's callers read, each the copy's own.
#define LUNVO_LWIP_DATA(X)                                                                                  \
  X(ip_addr_any_type) X(ip6_addr_any) X(ip_addr_any) X(netif_list) X(tcp_active_pcbs) X(tcp_tw_pcbs)       \
  X(tcp_listen_pcbs) X(udp_pcbs)

struct Api {
#define LUNVO_LWIP_FN(name) decltype(&::name) name = nullptr;
#define LUNVO_LWIP_VAR(name) decltype(&::name) name = nullptr;
  LUNVO_LWIP_FUNCTIONS(LUNVO_LWIP_FN)
  LUNVO_LWIP_DATA(LUNVO_LWIP_VAR)
#undef LUNVO_LWIP_FN
#undef LUNVO_LWIP_VAR
};

// One loaded copy: its functions and data. Lives until the process ends.
struct Copy {
  Api api;
  int id = 0;             // 1, 2, ... in load order
  bool started = false;   // lwip_init ran; owned by whoever holds the copy
};

// Loads a new copy for the caller's sole use, outside the pool (tests of the copies themselves).
Result<Copy*> LoadCopy();

// A copy for an adapter's stack: a released one when there is one, else a new one. The holder
// leaves the copy as it found it (no interface, no connection, no socket) before releasing it;
// a copy found otherwise is not reused.
using Lease = std::shared_ptr<Copy>;
Result<Lease> AcquireFromPool();

// Copies loaded so far, and copies waiting in the pool (tests).
int LoadedCopies();
size_t PooledCopies();

// True when the copy holds no interface, connection or socket.
bool IsClean(const Copy& c);

}  // namespace lunvo::component::lwip
