/* The public header used from C: tables with designated initialisers, 8-bit settings. */
#include <stddef.h>

#include "owl_k5200.h"

static void granted(void* context, const char* text)
{
    (void)context;
    (void)text;
}

int owl_c_usage(void)
{
    cOwl_k5200NBClientCallbackInterface nb = {.OnConnectionGranted = granted};
    cOwl_k5200WBClientCallbackInterface wb = {.OnConnectionGranted = granted};
    /* Null handles are ignored by every export. */
    SetIFAGCActive(NULL, 2);
    SetDetectionDataActive(NULL, 2);
    NBConnect(NULL);
    return (nb.OnConnectionGranted == granted && wb.OnUnit_24_3 == NULL && Getversion(NULL)[0] == '\0') ? 1 : 0;
}
