#include "lunvo_checksum.h"

#include <stdint.h>
#include <string.h>

unsigned short lunvo_lwip_chksum(const void *data, int len) {
  const unsigned char *p = (const unsigned char *)data;
  size_t n = len > 0 ? (size_t)len : 0;
  /* 32-bit words added into 64-bit sums lose no carry (a length is below 2 GiB), and four
   * independent sums keep the additions overlapping. Native loads: a word of the sum is two
   * bytes in memory order whatever the byte order, and the folding below keeps it so. */
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 32; n -= 32, p += 32) {
    uint32_t w[8];
    memcpy(w, p, sizeof w);
    s0 += (uint64_t)w[0] + w[4];
    s1 += (uint64_t)w[1] + w[5];
    s2 += (uint64_t)w[2] + w[6];
    s3 += (uint64_t)w[3] + w[7];
  }
  uint64_t a = s0 + s1 + s2 + s3;
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    a += w;
  }
  if (n >= 2) {
    uint16_t w;
    memcpy(&w, p, sizeof w);
    a += w;
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    uint16_t w = 0; /* the last byte is the first of a word padded with zero */
    memcpy(&w, p, 1);
    a += w;
  }
  /* 2^32 and 2^16 are 1 to a one's complement sum: fold with the carries wrapped around. */
  a = (a & 0xffffffffu) + (a >> 32);
  a = (a & 0xffffffffu) + (a >> 32);
  a = (a & 0xffffu) + (a >> 16);
  a = (a & 0xffffu) + (a >> 16);
  return (unsigned short)a;
}
