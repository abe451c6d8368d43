/* The hooks lwipopts.h names, settable at run time: lwIP is built once, the
 * stack (Netstack.cpp) sets them when it starts. */

#include "lwipopts.h"

int (*kestrow_lwip_delay_ack)(struct tcp_pcb *pcb) = NULL;

void (*kestrow_lwip_core_releasing)(void) = NULL;

void kestrow_unlock_tcpip_core(void)
{
    if (kestrow_lwip_core_releasing != NULL)
        kestrow_lwip_core_releasing();
    sys_unlock_tcpip_core();
}
