/* lwIP's options for the library this tree builds from Debian's lwIP source (scripts/setup.sh
 * fetches it) and for every source that includes lwIP's headers: struct layouts follow these
 * options, so the library and its callers must see the same ones. Everything but the TCP sizes
 * is Debian's own configuration (its port's lwipopts.h), which the drivers were written
 * against: IPv6, the core lock, its sys_arch (pthreads), glibc's malloc, the checksums. */

#ifndef LUNVO_LWIP_LWIPOPTS_H
#define LUNVO_LWIP_LWIPOPTS_H

/* Callers check that these options, not another build's, are the ones in force. */
#define LUNVO_LWIP_OPTIONS 1

/* An OS is present */
#define NO_SYS    0

/* Sockets API config */
#define LWIP_COMPAT_SOCKETS       0
#define LWIP_SOCKET_OFFSET        1
#define LWIP_POLL                 1
#define LWIP_SOCKET_OPEN_COUNT    1
#define LWIP_SOCKET_SELECT        0

/* User posix socket headers */
#define LWIP_SOCKET_EXTERNAL_HEADERS            1
#define LWIP_SOCKET_EXTERNAL_HEADER_SOCKETS_H   "posix/sockets.h"
#define LWIP_SOCKET_EXTERNAL_HEADER_INET_H      "posix/inet.h"

/* Use Glibc malloc()/free() */
#define MEM_LIBC_MALLOC   1
#define MEMP_MEM_MALLOC   1
#define MEM_USE_POOLS     0

/* Only send complete packets to the device */
#define LWIP_NETIF_TX_SINGLE_PBUF 1

/* Randomize local ports */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS  1

/* Glibc sends more than one packet in a row during an ARP resolution */
#define ARP_QUEUEING    1
#define ARP_QUEUE_LEN   10

/*
 * Activate loopback, but don't use lwip's default loopback interface,
 * we provide our own.
 */
#define LWIP_NETIF_LOOPBACK   1
#define LWIP_HAVE_LOOPIF      0

/* IPv4 stuff */
#define IP_FORWARD  1

/* SLAAC support and other IPv6 stuff */
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG          1
#define LWIP_IPV6_FORWARD             1
#define MEMP_NUM_MLD6_GROUP           16
#define LWIP_IPV6_NUM_ADDRESSES       6

/* TCP, sized for the stacks this build serves: a TUN adapter of MTU 9000 (1500 too) and the
 * layer-3 tunnels, whose connections cross a WAN. The segment size is only a ceiling: lwIP
 * derives each connection's from the interface's MTU and the peer's MSS option, so a 1500-byte
 * interface still sends (and announces) 1460-byte segments. Windows and send buffers are
 * counters, not allocations (memory comes from malloc, per segment), so an idle connection
 * costs no more for them. 1 MiB keeps 100 Mbit/s busy across 80 ms (a gigabit across 8 ms);
 * 4 MiB was measured and lost: a tunnel's UDP path drops from bursts that large, and lwIP
 * recovers from loss slowly. */
#define TCP_MSS         (9000 - 40)
#define LWIP_WND_SCALE  1
#define TCP_RCV_SCALE   7   /* as Linux: windows up to 8 MiB */
#define TCP_WND         (1 * 1024 * 1024)
#define TCP_SND_BUF     (1 * 1024 * 1024)
/* Segments (pbufs) a connection may queue: a send buffer's worth of 512-byte segments, twice
 * over for the partly filled ones writes leave. (512 is also the TCP_MSS lwIP's sanity checks
 * see: init.c reaches the system's <netinet/tcp.h> through the port's socket headers.) */
#define TCP_SND_QUEUELEN  (2 * (TCP_SND_BUF / 512))
#define MEMP_NUM_TCP_SEG  TCP_SND_QUEUELEN
/* Selective acknowledgements: a sender that lost several segments of a large window resends
 * only those, in one round trip (lwIP keeps what arrives out of order). Without them a
 * tunnel's loss costs a round trip per segment lost. */
#define LWIP_TCP_SACK_OUT 1
/* Only lwIP's socket layer reads it; it must stay 4 segments below 64 KiB. */
#define TCP_SNDLOWAT      (2 * TCP_MSS + 1)
/* Pool buffers hold one full-sized frame; the drivers hand lwIP exactly sized RAM buffers, so
 * these serve only lwIP's own receive paths. */
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(9000 + PBUF_LINK_ENCAPSULATION_HLEN + PBUF_LINK_HLEN)
#define PBUF_POOL_SIZE    64

/* Throughput settings */
#define LWIP_CHECKSUM_ON_COPY   1
/* The checks on input can be turned off per interface: a driver that has just computed a
 * packet's checksums itself (completing an adapter's offload) spares lwIP summing it again. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
/* Every checksum through a loop that reads eight bytes a turn (lunvo_checksum.c). */
#include "lunvo_checksum.h"
#define LWIP_CHKSUM             lunvo_lwip_chksum

/* Disable stats */
#define LWIP_STATS          0
#define LWIP_STATS_DISPLAY  0

/* Enable all socket operations */
#define LWIP_TCP_KEEPALIVE          1
#define LWIP_SO_SNDTIMEO            1
#define LWIP_SO_RCVTIMEO            1
#define LWIP_SO_RCVBUF              1
#define LWIP_SO_LINGER              1
#define SO_REUSE                    1
#define LWIP_MULTICAST_TX_OPTIONS   1

/* Enable modules */
#define LWIP_ARP              1
#define LWIP_ETHERNET         1
#define LWIP_IPV4             1
#define LWIP_ICMP             1
#define LWIP_IGMP             1
#define LWIP_RAW              1
#define LWIP_UDP              1
#define LWIP_UDPLITE          1
#define LWIP_TCP              1
#define LWIP_IPV6             1
#define LWIP_ICMP6            1
#define LWIP_IPV6_MLD         1

/* Don't abort the whole stack when an error is detected */
#define LWIP_NOASSERT_ON_ERROR   1

/* Threading options */
#define LWIP_TCPIP_CORE_LOCKING   1

/* If the system is 64 bit */
#if defined __LP64__
#define MEM_ALIGNMENT            8
#else
#define MEM_ALIGNMENT            4
#endif

#if !NO_SYS
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED()  sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD()   sys_mark_tcpip_thread()

#if LWIP_TCPIP_CORE_LOCKING
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE()          sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE()        sys_unlock_tcpip_core()
#endif
#endif

/* Debug mode */
#ifdef LWIP_DEBUG
#define ETHARP_DEBUG      LWIP_DBG_OFF
#define NETIF_DEBUG       LWIP_DBG_OFF
#define PBUF_DEBUG        LWIP_DBG_OFF
#define API_LIB_DEBUG     LWIP_DBG_OFF
#define API_MSG_DEBUG     LWIP_DBG_OFF
#define SOCKETS_DEBUG     LWIP_DBG_OFF
#define ICMP_DEBUG        LWIP_DBG_OFF
#define IGMP_DEBUG        LWIP_DBG_OFF
#define INET_DEBUG        LWIP_DBG_OFF
#define IP_DEBUG          LWIP_DBG_OFF
#define IP_REASS_DEBUG    LWIP_DBG_OFF
#define RAW_DEBUG         LWIP_DBG_OFF
#define MEM_DEBUG         LWIP_DBG_OFF
#define MEMP_DEBUG        LWIP_DBG_OFF
#define SYS_DEBUG         LWIP_DBG_OFF
#define TIMERS_DEBUG      LWIP_DBG_OFF
#define TCP_DEBUG         LWIP_DBG_OFF
#define TCP_INPUT_DEBUG   LWIP_DBG_OFF
#define TCP_FR_DEBUG      LWIP_DBG_OFF
#define TCP_RTO_DEBUG     LWIP_DBG_OFF
#define TCP_CWND_DEBUG    LWIP_DBG_OFF
#define TCP_WND_DEBUG     LWIP_DBG_OFF
#define TCP_OUTPUT_DEBUG  LWIP_DBG_OFF
#define TCP_RST_DEBUG     LWIP_DBG_OFF
#define TCP_QLEN_DEBUG    LWIP_DBG_OFF
#define UDP_DEBUG         LWIP_DBG_OFF
#define TCPIP_DEBUG       LWIP_DBG_OFF
#define SLIP_DEBUG        LWIP_DBG_OFF
#define DHCP_DEBUG        LWIP_DBG_OFF
#define AUTOIP_DEBUG      LWIP_DBG_OFF
#define DNS_DEBUG         LWIP_DBG_OFF
#define IP6_DEBUG         LWIP_DBG_OFF
#endif

#endif /* LUNVO_LWIP_LWIPOPTS_H */
