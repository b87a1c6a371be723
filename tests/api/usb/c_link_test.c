/* A C program that uses only C headers: it installs the emulated instrument and reads
   status texts through the C exports, also for codes the enumeration does not declare
   (C passes any int; a sanitizer that checks enumeration ranges watches the library). */
#include <limits.h>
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
    static const struct {
        int code;
        const char* text;
    } codes[] = {
        {-5, "no error message implemented!"},      {19910, "no error message implemented!"},
        {INT_MIN, "no error message implemented!"}, {INT_MAX, "no error message implemented!"},
        {-2, "no error message implemented!"},      {16384, "no error message implemented!"},
        {-1, "Not Implemented"},                    {9999, "Placeholder Error"},
    };
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        if (strcmp(GetErrorString((ReturnStatus)codes[i].code), codes[i].text) != 0 ||
            strcmp(DEVICE_GetErrorString((ReturnStatus)codes[i].code), codes[i].text) != 0) {
            fprintf(stderr, "code %d: %s\n", codes[i].code, GetErrorString((ReturnStatus)codes[i].code));
            return 5;
        }
    }
    kvx_emulator_uninstall();
    kvx_emulator_install(0, NULL, "KVX306", 0);
    kvx_emulator_uninstall();
    puts("ok");
    return 0;
}
