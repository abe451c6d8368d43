/* The hooks lwipopts.h names, settable at run time: lwIP is built once, the
 * stack (Netstack.cpp) sets them when it starts. */

#include "lwipopts.h"

int (*kestrow_lwip_delay_ack)(struct tcp_pcb *pcb) = NULL;
