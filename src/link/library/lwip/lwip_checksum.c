/* The Internet checksum for lwIP, eight bytes a step. lwIP's own sums two
 * bytes a step; every segment a stream writes is summed while it is copied
 * in, under lwIP's one lock, so its speed bounds every stream's. */

#include "lwipopts.h"

#include <stdint.h>
#include <string.h>

/* The one's-complement sum of the data read as 16-bit words in memory order
 * from its first byte (a last odd byte is the low half of a word), not
 * inverted: what lwip_standard_chksum returns, at any alignment. Adding the
 * two 32-bit halves of each 64-bit word into 64-bit sums loses no carry for
 * any length lwIP passes (it takes an int). */
unsigned short kestrow_lwip_chksum(const void *data, int len)
{
    const unsigned char *p = (const unsigned char *)data;
    size_t n = len > 0 ? (size_t)len : 0;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    while (n >= 32) {
        uint64_t w[4];
        memcpy(w, p, sizeof w);
        a += (w[0] & 0xFFFFFFFFu) + (w[0] >> 32);
        b += (w[1] & 0xFFFFFFFFu) + (w[1] >> 32);
        c += (w[2] & 0xFFFFFFFFu) + (w[2] >> 32);
        d += (w[3] & 0xFFFFFFFFu) + (w[3] >> 32);
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        a += (w & 0xFFFFFFFFu) + (w >> 32);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        /* The tail keeps its bytes' places in an 8-byte word. */
        uint64_t w = 0;
        memcpy(&w, p, n);
        a += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    uint64_t sum = a + b + c + d;
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    return (unsigned short)sum;
}
