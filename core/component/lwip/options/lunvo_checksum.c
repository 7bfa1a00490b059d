#include "lunvo_checksum.h"

#include <stdint.h>
#include <string.h>

/* An addition with the carry wrapped around, as one's complement sums need. */
static inline uint64_t add_carry(uint64_t sum, uint64_t v) {
  uint64_t r;
  return __builtin_add_overflow(sum, v, &r) ? r + 1 : r;
}

unsigned short lunvo_lwip_chksum(const void *data, int len) {
  const unsigned char *p = (const unsigned char *)data;
  size_t n = len > 0 ? (size_t)len : 0;
  uint64_t a = 0, b = 0;
  /* Native loads: a word of the sum is two bytes in memory order, whatever the byte order, and
   * the folding below keeps it so. Two sums let the additions overlap. */
  for (; n >= 32; n -= 32, p += 32) {
    uint64_t w[4];
    memcpy(w, p, sizeof w);
    a = add_carry(a, w[0]);
    b = add_carry(b, w[1]);
    a = add_carry(a, w[2]);
    b = add_carry(b, w[3]);
  }
  a = add_carry(a, b);
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    a = add_carry(a, w);
  }
  if (n >= 4) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    a = add_carry(a, w);
    n -= 4;
    p += 4;
  }
  if (n >= 2) {
    uint16_t w;
    memcpy(&w, p, sizeof w);
    a = add_carry(a, w);
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    uint16_t w = 0; /* the last byte is the first of a word padded with zero */
    memcpy(&w, p, 1);
    a = add_carry(a, w);
  }
  a = (a & 0xffffffffu) + (a >> 32);
  a = (a & 0xffffffffu) + (a >> 32);
  a = (a & 0xffffu) + (a >> 16);
  a = (a & 0xffffu) + (a >> 16);
  return (unsigned short)a;
}
