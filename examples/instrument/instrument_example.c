/* Finds an instrument (or uses the simulated one when none is attached), configures it,
   acquires one IQ block, prints its figures and disconnects. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvx_api.h"

/* Runs one IQ acquisition from search to disconnect and works out power and tone frequency from
   the raw samples. Settings come first, then the acquire, a bounded wait, the read and the
   arithmetic. A configuration, acquire, wait or read call that returns an error ends the run
   through fail, which disconnects, while a block that does not arrive in time is only reported. */
enum { kRecordLength = 1024 };

/* Reads the log before disconnecting, so that a line logged by the disconnect cannot take the
   place of the one about this failure. The result is always 1, which lets main return it directly
   as the exit status. */
static int fail(const char* what, ReturnStatus st)
{
    char why[300] = "";
    fprintf(stderr, "%s: %d %s\n", what, (int)st, GetErrorString(st));
    /* The log's last error line says why (a settings folder that cannot be made, for one);
       a log that cannot start has said so on stderr. */
    if (GetLogStats(NULL, NULL, why, (int32_t)sizeof why, NULL) && why[0] != '\0')
        fprintf(stderr, "last logged error: %s%s", why, strchr(why, '\n') != NULL ? "" : "\n");
    if (st == errorSystemAppDataDirectory)
        fputs("hint: set KVX_ROOT to a folder this user may create and write\n", stderr);
    DEVICE_Disconnect();
    return 1;
}

int main(void)
{
    int count = 0;
    /* The three arrays run in parallel: index 0 of each describes the same instrument, the one
       connected to below. */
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
        printf("temperature   %.1f C\n", GetDeviceTemperature());
    } else {
        puts("no instrument attached: using the simulated instrument");
        st = SetSimMode();
        if (st != noError)
            return fail("simulation", st);
    }
    /* The simulated instrument answers "Not Set", no serial number and zero versions. */
    DeviceInfoRecord info;
    if (DEVICE_GetInfo(&info) == noError)
        printf("model %s, serial number \"%s\", API %s, firmware %s, FPGA %s, hardware %s\n", info.nomenclature,
               info.serialNum, info.apiVersion, info.fwVersion, info.fpgaVersion, info.hwVersion);

    if ((st = CONFIG_SetCenterFreq(1.0e9)) != noError)
        return fail("centre frequency", st);
    if ((st = CONFIG_SetReferenceLevel(-10.0)) != noError)
        return fail("reference level", st);
    if ((st = IQBLK_SetIQBandwidth(5.0e6)) != noError)
        return fail("IQ bandwidth", st);
    if ((st = IQBLK_SetIQRecordLength(kRecordLength)) != noError)
        return fail("record length", st);

    /* The values are read back so that the printout shows what the API holds, not what was asked
       for. cf is used again below to turn the tone's offset into an absolute frequency. */
    double cf = 0.0, level = 0.0, bw = 0.0;
    CONFIG_GetCenterFreq(&cf);
    CONFIG_GetReferenceLevel(&level);
    IQBLK_GetIQBandwidth(&bw);
    printf("centre %.6f MHz, reference level %.1f dBm, IQ bandwidth %.3f MHz, %d samples\n", cf / 1e6, level, bw / 1e6,
           kRecordLength);

    if ((st = IQBLK_AcquireIQData()) != noError)
        return fail("acquire", st);
    bool ready = false;
    /* Up to 20 waits of 100 ms make the 2 s limit. A wait that returns noError with ready still
       false goes round again; any other status ends the run. */
    for (int i = 0; i < 20 && !ready; ++i) {
        if ((st = IQBLK_WaitForIQDataReady(100, &ready)) != noError)
            return fail("wait", st);
    }
    if (!ready) {
        puts("no IQ block within 2 s");
    } else {
        static float iq[2 * kRecordLength];
        int got = 0;
        double rate = 0.0;
        if ((st = IQBLK_GetIQData(iq, &got, kRecordLength)) != noError)
            return fail("read", st);
        IQBLK_GetIQSampleRate(&rate);
        /* Mean power, peak magnitude, and the frequency of the strongest tone from the mean
           phase turn between samples. */
        double power = 0.0, peak = 0.0, re = 0.0, im = 0.0;
        for (int i = 0; i < got; ++i) {
            const double a = iq[2 * i], b = iq[2 * i + 1];
            const double m2 = a * a + b * b;
            power += m2;
            if (m2 > peak)
                peak = m2;
            /* The first sample has no predecessor, and without this test the reads below would
               start before the array. */
            if (i > 0) {
                const double pa = iq[2 * i - 2], pb = iq[2 * i - 1];
                /* Adds the sample times the conjugate of the one before; the angle of the sum is
                   the mean turn, with strong samples weighing more. From (1, 0) to (0, 1) re gains
                   0 and im gains 1, a quarter turn, which at 8 MS/s means +2 MHz. Turns are known
                   only within half a circle, so offsets beyond half the sample rate fold back. */
                re += a * pa + b * pb;
                im += b * pa - a * pb;
            }
        }
        printf("IQ block: %d samples at %.3f MS/s\n", got, rate / 1e6);
        printf("  mean power %.2f dBm, peak magnitude %.4f V\n",
               got > 0 && power > 0.0 ? 10.0 * log10(power / got / 2.0 / 50.0 * 1000.0) : -999.0, sqrt(peak));
        /* The level is the mean power of the whole block, so it matches the tone's own level when
           one tone dominates. With no phase sum atan2(0, 0) is 0, and the centre frequency is
           printed. */
        printf("  strongest tone %+.3f MHz from the centre, at %.6f MHz, %.2f dBm\n",
               atan2(im, re) * rate / (2.0 * 3.14159265358979323846) / 1e6,
               (cf + atan2(im, re) * rate / (2.0 * 3.14159265358979323846)) / 1e6,
               got > 0 && power > 0.0 ? 10.0 * log10(power / got / 2.0 / 50.0 * 1000.0) : -999.0);
        for (int i = 0; i < 4 && i < got; ++i)
            printf("  [%d] % .6f %+.6fj\n", i, iq[2 * i], iq[2 * i + 1]);
        IQBLK_HEADER header;
        IQBLK_ACQINFO info;
        if (GetIQHeader(&header) == noError)
            printf("  header: centre %.6f MHz, bandwidth %.3f MHz, first sample at tick %llu\n",
                   header.centerFrequency / 1e6, header.iqBandwidth / 1e6,
                   (unsigned long long)header.firstSampleTimestamp);
        if (IQBLK_GetIQAcqInfo(&info) == noError)
            printf("  acquisition status 0x%x, trigger at sample %llu\n", (unsigned)info.acqStatus,
                   (unsigned long long)info.triggerSampleIndex);
    }
    IQBLK_FinishedIQData();
    DEVICE_Stop();

    st = DEVICE_Disconnect();
    printf("disconnected (%s)\n", GetErrorString(st));
    return st == noError ? EXIT_SUCCESS : EXIT_FAILURE;
}
