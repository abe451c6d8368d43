/* The options lwIP is compiled with for the link's user-space stack
 * (cmake/Lwip.cmake). The stack serves the link's IPv6 interfaces only,
 * through lwIP's raw API under its core lock (Netstack.cpp); it has no
 * sockets, no netconn API, no Ethernet and never forwards.
 */
#ifndef KESTROW_LWIPOPTS_H
#define KESTROW_LWIPOPTS_H

/* Threads: tcpip_init's thread runs the timers; everyone else takes the
 * core lock. */
#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

#if !NO_SYS
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
/* Lets go of the lock after the stack's hook (lwip_hooks.c) has handed on
 * the packets this thread sent while holding it. */
#ifdef __cplusplus
extern "C" {
#endif
void kestrow_unlock_tcpip_core(void);
extern void (*kestrow_lwip_core_releasing)(void);
#ifdef __cplusplus
}
#endif
#define UNLOCK_TCPIP_CORE() kestrow_unlock_tcpip_core()
#endif

/* Protocols. IPv4 stays compiled for lwIP's address types; no interface
 * has an IPv4 address. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_IPV6_FORWARD 0
#define IP_FORWARD 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_IGMP 0
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 0
#define SO_REUSE 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_STATS 0
#define LWIP_NOASSERT_ON_ERROR 1

/* Memory. Packet buffers come from the C library's allocator, through a
 * cache of blocks (below); lwIP's own structures from pools sized here, not
 * one malloc each. A full pool makes a write wait (ERR_MEM) or a new
 * connection fail, never a crash. */
#define MEM_LIBC_MALLOC 1
/* Through blocks of one size reused across threads (lwip_memory.cpp). */
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *kestrow_lwip_malloc(size_t size);
void *kestrow_lwip_calloc(size_t count, size_t size);
void kestrow_lwip_free(void *p);
#ifdef __cplusplus
}
#endif
#define mem_clib_malloc kestrow_lwip_malloc
#define mem_clib_calloc kestrow_lwip_calloc
#define mem_clib_free kestrow_lwip_free
#define MEMP_MEM_MALLOC 0
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 256
#define MEMP_NUM_UDP_PCB 1024
#define MEMP_NUM_TCP_SEG 16384
#define MEMP_NUM_PBUF 4096
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define MEMP_NUM_TCPIP_MSG_API 64
#define MEMP_NUM_TCPIP_MSG_INPKT 256
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)
#define MEMP_NUM_ND6_QUEUE 20
#define PBUF_POOL_SIZE 32
/* Packets enter lwIP in heap pbufs (PBUF_RAM), not from the pbuf pool, so
 * the window need not fit the pool (a check lwIP makes otherwise; its other
 * checks hold for the values here). */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

/* TCP. Segments fit the link's MTU of 1280 (1280 - 40 - 20). A stream
 * keeps a MiB in flight each way: at a round trip of a millisecond that is
 * a GB/s, and a bulk copy does not queue much more than that in front of a
 * session sharing the tunnel. */
#define TCP_MSS 1220
/* TCP's timers every 50 ms, not 250: a retransmission time-out is counted
 * in ticks of twice that and is at least about three of them, so a lost
 * segment stalls its stream for about 300 ms instead of 1.5 s. Delayed
 * acknowledgements wait 50 ms at most. */
#define TCP_TMR_INTERVAL 50
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* Only the netconn API reads the low-water mark; lwIP wants it in 16 bits. */
#define TCP_SNDLOWAT (0xFFFF - 4 * (TCP_MSS) - 1)
#define TCP_SNDQUEUELOWAT LWIP_MAX(((TCP_SND_QUEUELEN) / 2), 5)
#define TCP_OVERSIZE TCP_MSS
/* SACK blocks in our acknowledgements: lwIP recovers from losses without
 * them, but a kernel TCP at the other end (where only this end had to fall
 * back to lwIP) resends only what is missing. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_QUEUE_OOSEQ 1
/* Whether an in-order segment's acknowledgement is left to the stack, which
 * acknowledges a batch of input once at its end instead of every second
 * segment (cmake/lwip-patches/batch-ack.patch). Set by Netstack.cpp; without
 * it lwIP acknowledges as usual. */
struct tcp_pcb;
#ifdef __cplusplus
extern "C" {
#endif
extern int (*kestrow_lwip_delay_ack)(struct tcp_pcb *pcb);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_DELAY_ACK(pcb) (kestrow_lwip_delay_ack != NULL && kestrow_lwip_delay_ack(pcb))
/* A stretched acknowledgement (up to 16 segments, above) adds up to as many
 * segments to the sender's window in slow start, as acknowledgements every
 * second segment would together. */
#define LWIP_TCP_SLOW_START_SEGMENTS 16
#define LWIP_NETIF_TX_SINGLE_PBUF 1

/* Checksums. Every inner packet has been authenticated by the tunnel's
 * AEAD before lwIP sees it, so checking is a pass over the payload for
 * nothing; outgoing packets still carry correct checksums, computed while
 * the data is copied in. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define LWIP_CHECKSUM_ON_COPY 1
/* Summed eight bytes a step (lwip_checksum.c), not lwIP's two. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned short kestrow_lwip_chksum(const void *data, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_CHKSUM kestrow_lwip_chksum

#endif /* KESTROW_LWIPOPTS_H */
