/* Finds an instrument (or uses the simulated one when none is attached), configures it,
   acquires one IQ block, prints its figures and disconnects. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "kvx_api.h"

enum { kRecordLength = 1024 };

static int fail(const char* what, ReturnStatus st)
{
    fprintf(stderr, "%s: %d %s\n", what, (int)st, GetErrorString(st));
    DEVICE_Disconnect();
    return 1;
}

int main(void)
{
    int count = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    char text[DEVINFO_MAX_STRLEN];
    ReturnStatus st;

    DEVICE_GetAPIVersion(text);
    printf("API version %s\n", text);

    st = DEVICE_Search(&count, ids, serial, type);
    if (st != noError)
        return fail("search", st);
    if (count > 0) {
        printf("found %d instrument(s); connecting to %s (%s)\n", count, type[0], serial[0]);
        st = DEVICE_Connect(ids[0]);
        if (st != noError)
            return fail("connect", st);
        if (DEVICE_GetNomenclature(text) == noError)
            printf("model         %s\n", text);
        if (GetDeviceSerialNumber(text) == noError)
            printf("serial number %s\n", text);
        if (DEVICE_GetFWVersion(text) == noError)
            printf("firmware      %s\n", text);
        if (DEVICE_GetFPGAVersion(text) == noError)
            printf("FPGA          %s\n", text);
        printf("temperature   %.1f C\n", GetDeviceTemperature());
    } else {
        puts("no instrument attached: using the simulated instrument");
        st = SetSimMode();
        if (st != noError)
            return fail("simulation", st);
    }

    if ((st = CONFIG_SetCenterFreq(1.0e9)) != noError)
        return fail("centre frequency", st);
    if ((st = CONFIG_SetReferenceLevel(-10.0)) != noError)
        return fail("reference level", st);
    if ((st = IQBLK_SetIQBandwidth(5.0e6)) != noError)
        return fail("IQ bandwidth", st);
    if ((st = IQBLK_SetIQRecordLength(kRecordLength)) != noError)
        return fail("record length", st);

    double cf = 0.0, level = 0.0, bw = 0.0;
    CONFIG_GetCenterFreq(&cf);
    CONFIG_GetReferenceLevel(&level);
    IQBLK_GetIQBandwidth(&bw);
    printf("centre %.6f MHz, reference level %.1f dBm, IQ bandwidth %.3f MHz, %d samples\n", cf / 1e6, level,
           bw / 1e6, kRecordLength);

    if ((st = IQBLK_AcquireIQData()) != noError)
        return fail("acquire", st);
    bool ready = false;
    if ((st = IQBLK_WaitForIQDataReady(2000, &ready)) != noError)
        return fail("wait", st);
    if (!ready) {
        puts("no IQ block within 2 s");
    } else {
        static float iq[2 * kRecordLength];
        int got = 0;
        if ((st = IQBLK_GetIQData(iq, &got, kRecordLength)) != noError)
            return fail("read", st);
        double power = 0.0;
        for (int i = 0; i < got; ++i)
            power += (double)iq[2 * i] * iq[2 * i] + (double)iq[2 * i + 1] * iq[2 * i + 1];
        printf("IQ block: %d samples, mean power %.2f dBm\n", got,
               got > 0 && power > 0.0 ? 10.0 * log10(power / got / 50.0 * 1000.0) : -999.0);
        for (int i = 0; i < 4 && i < got; ++i)
            printf("  [%d] % .6f %+.6fj\n", i, iq[2 * i], iq[2 * i + 1]);
    }
    IQBLK_FinishedIQData();
    DEVICE_Stop();

    st = DEVICE_Disconnect();
    printf("disconnected (%s)\n", GetErrorString(st));
    return st == noError ? EXIT_SUCCESS : EXIT_FAILURE;
}
