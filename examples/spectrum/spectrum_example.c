/* Measures one spectrum trace (10 MHz span around 1 GHz, peak detector, dBm) and prints the
   strongest point's frequency and level. Uses the attached instrument, or the simulated one
   when none is attached. */
#include <stdio.h>
#include <stdlib.h>

#include "kvx_api.h"

/* Sets up one spectrum trace, waits for it, and turns the index of its highest point into a
   frequency. The frequency axis comes from the settings read back after they are applied, so that
   read has to follow the last change. */
enum { kTracePoints = 801 };

static int fail(const char* what, ReturnStatus st)
{
    fprintf(stderr, "%s: %d %s\n", what, (int)st, GetErrorString(st));
    DEVICE_Disconnect();
    return 1;
}

int main(void)
{
    int count = 0, ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    ReturnStatus st = DEVICE_Search(&count, ids, serial, type);
    if (st != noError)
        return fail("search", st);
    st = count > 0 ? DEVICE_Connect(ids[0]) : SetSimMode();
    if (st != noError)
        return fail("connect", st);

    /* SPECTRUM_SetDefault and SPECTRUM_GetSettings fill the whole structure first, so fields not
       assigned below keep their default values instead of being uninitialised. */
    Spectrum_Settings s;
    if ((st = CONFIG_SetCenterFreq(1.0e9)) != noError || (st = CONFIG_SetReferenceLevel(-10.0)) != noError ||
        (st = SPECTRUM_SetEnable(true)) != noError || (st = SPECTRUM_SetDefault()) != noError ||
        (st = SPECTRUM_GetSettings(&s)) != noError)
        return fail("configure", st);
    s.span = 10.0e6;
    s.rbw = 30.0e3;
    s.enableVBW = false;
    s.traceLength = kTracePoints;
    s.window = SPECTRUM_WINDOW_FLATTOP; /* flat top: the level of a tone between bins */
    s.verticalUnit = SPECTRUM_UNIT_DBM;
    /* The second SPECTRUM_GetSettings overwrites s with the start frequency, step and RBW in
       force, which the code below relies on. */
    if ((st = SPECTRUM_SetSettings(s)) != noError ||
        (st = SPECTRUM_SetTraceType(0, true, SPECTRUM_DETECTOR_PEAK)) != noError ||
        (st = SPECTRUM_GetSettings(&s)) != noError)
        return fail("spectrum settings", st);
    printf("span %.3f MHz from %.6f MHz, RBW %.3f kHz, %d points\n", s.span / 1e6, s.actualStartFreq / 1e6,
           s.actualRBW / 1e3, s.traceLength);

    if ((st = SPECTRUM_AcquireTrace()) != noError)
        return fail("acquire", st);
    bool ready = false;
    /* At most 100 waits of 100 ms, about 10 s, before the run ends with errorTimeout. */
    for (int i = 0; i < 100 && !ready; ++i) {
        if ((st = SPECTRUM_WaitForTraceReady(100, &ready)) != noError)
            return fail("wait", st);
    }
    static float trace[kTracePoints];
    uint32_t points = 0;
    if (!ready || (st = SPECTRUM_GetTrace(0, kTracePoints, trace, &points)) != noError || points == 0)
        return fail("trace", ready ? st : errorTimeout);
    uint32_t peak = 0;
    /* Point 0 is the first candidate, so the scan starts at 1 and needs at least one point, which
       the check above ensures. Between equal points the one lowest in frequency wins. */
    for (uint32_t i = 1; i < points; ++i) {
        if (trace[i] > trace[peak])
            peak = i;
    }
    /* With a start of 995 MHz and a step of 12.5 kHz, index 480 lies 6 MHz up, at 1001 MHz, and
       prints as +1.000 MHz. The result is no finer than one step. */
    const double freq = s.actualStartFreq + peak * s.actualFreqStepSize;
    printf("strongest tone %+.3f MHz from the centre, at %.6f MHz, %.2f dBm\n", (freq - 1.0e9) / 1e6, freq / 1e6,
           trace[peak]);
    st = DEVICE_Disconnect();
    return st == noError ? EXIT_SUCCESS : EXIT_FAILURE;
}
