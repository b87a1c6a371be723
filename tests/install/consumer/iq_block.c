/* A program of a user of the installed library: uses the simulated instrument, acquires
   one IQ block and checks it holds samples. */
#include <stdio.h>

#include "kvx_api.h"

enum { kRecordLength = 1024 };

int main(void)
{
    static float iq[2 * kRecordLength];
    char version[DEVINFO_MAX_STRLEN];
    bool ready = false;
    int got = 0;
    ReturnStatus st;

    DEVICE_GetAPIVersion(version);
    /* The chain stops at the first call that fails, and st keeps that call's status for the
       message. */
    if ((st = SetSimMode()) != noError || (st = CONFIG_SetCenterFreq(1.0e9)) != noError ||
        (st = IQBLK_SetIQBandwidth(5.0e6)) != noError || (st = IQBLK_SetIQRecordLength(kRecordLength)) != noError ||
        (st = IQBLK_AcquireIQData()) != noError) {
        fprintf(stderr, "setup: %d %s\n", (int)st, GetErrorString(st));
        return 1;
    }
    /* Gives up after 300 waits. Running out of waits leaves st at noError, which is why ready is
       tested on its own below. */
    for (int i = 0; i < 300 && !ready; ++i) {
        if ((st = IQBLK_WaitForIQDataReady(100, &ready)) != noError)
            break;
    }
    if (ready)
        st = IQBLK_GetIQData(iq, &got, kRecordLength);
    /* The clean-up also runs after a failure, and its results are not stored, so st still tells
       what went wrong. */
    IQBLK_FinishedIQData();
    DEVICE_Stop();
    DEVICE_Disconnect();
    if (!ready || st != noError || got != kRecordLength) {
        fprintf(stderr, "IQ block: ready %d, status %d, %d samples\n", (int)ready, (int)st, got);
        return 1;
    }
    printf("API %s: IQ block of %d samples\n", version, got);
    return 0;
}
