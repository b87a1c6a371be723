/* A C program that uses only C headers: it installs the emulated instrument and reads
   status texts through the C exports. */
#include <stdio.h>
#include <string.h>

#include "emulator/kvx_emulator.h"
#include "kvx_status.h"

int main(void)
{
    if (kvx_emulator_install(1, "B0C0001", NULL, 1) != 0)
        return 1;
    if (strcmp(GetErrorString(errorParameter), "Parameter Error") != 0)
        return 2;
    if (strcmp(DEVICE_GetErrorString((ReturnStatus)1105), "no error message implemented!") != 0)
        return 3;
    if (GetErrorString(noError) != DEVICE_GetErrorString(noError))
        return 4;
    kvx_emulator_uninstall();
    kvx_emulator_install(0, NULL, "KVX306", 0);
    kvx_emulator_uninstall();
    puts("ok");
    return 0;
}
