/* The one's complement sum lwIP uses for every checksum it makes or checks. lwIP's own loop
 * reads two bytes a turn and was the largest single cost of a bulk transfer; this one reads
 * eight. Same result as lwIP's: the folded sum of the data's 16-bit words in memory order,
 * which stored as it is gives the network-order sum (zero only for all-zero data). */
#ifndef LUNVO_LWIP_CHECKSUM_H
#define LUNVO_LWIP_CHECKSUM_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned short lunvo_lwip_chksum(const void *data, int len);

#ifdef __cplusplus
}
#endif

#endif
