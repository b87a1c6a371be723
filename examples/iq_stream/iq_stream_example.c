/* Streams 100 ms of IQ samples to a file pair (.siqh header, .siqd samples), then reads the
   samples back and prints the strongest tone's frequency and level. Uses the attached
   instrument, or the simulated one when none is attached. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "kvx_api.h"

static int fail(const char* what, ReturnStatus st)
{
    fprintf(stderr, "%s: %d %s\n", what, (int)st, GetErrorString(st));
    DEVICE_Disconnect();
    return 1;
}

int main(int argc, char** argv)
{
    /* The files are named <base>.siqh and <base>.siqd. */
    const char* base = argc > 1 ? argv[1] : "iq_stream_example";
    int count = 0, ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    ReturnStatus st = DEVICE_Search(&count, ids, serial, type);
    if (st != noError)
        return fail("search", st);
    st = count > 0 ? DEVICE_Connect(ids[0]) : SetSimMode();
    if (st != noError)
        return fail("connect", st);

    const double cf = 1.0e9;
    double bw = 0.0, rate = 0.0;
    if ((st = CONFIG_SetCenterFreq(cf)) != noError || (st = CONFIG_SetReferenceLevel(-10.0)) != noError ||
        (st = IQSTREAM_SetAcqBandwidth(5.0e6)) != noError ||
        (st = IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ_SPLIT, IQSODT_SINGLE)) != noError ||
        (st = IQSTREAM_SetDiskFilenameBase(base)) != noError ||
        (st = IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE)) != noError ||
        (st = IQSTREAM_SetDiskFileLength(100)) != noError)
        return fail("configure", st);
    IQSTREAM_GetAcqParameters(&bw, &rate);
    printf("streaming %.3f MHz of bandwidth at %.3f MS/s to %s.siqd\n", bw / 1e6, rate / 1e6, base);

    if ((st = DEVICE_Run()) != noError || (st = IQSTREAM_Start()) != noError)
        return fail("start", st);
    /* The stream stops itself once the file holds its length. */
    bool complete = false, writing = false;
    for (int i = 0; i < 100 && !complete; ++i) {
        bool ready = false;
        IQSTREAM_WaitForIQDataReady(100, &ready);
        IQSTREAM_GetDiskFileWriteStatus(&complete, &writing);
    }
    IQSTREAM_Stop();
    DEVICE_Stop();
    IQSTREAM_File_Info info;
    if (!complete || (st = IQSTREAM_GetDiskFileInfo(&info)) != noError)
        return fail("file", complete ? st : errorTimeout);
    char path[1024];
    snprintf(path, sizeof path, "%ls", info.filenames[0]);
    printf("wrote %llu samples to %s\n", (unsigned long long)info.numberSamples, path);

    /* The data file holds interleaved I, Q float pairs in volts. */
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        return fail("open the data file", errorFailed);
    double power = 0.0, re = 0.0, im = 0.0, pa = 0.0, pb = 0.0;
    long n = 0;
    float iq[2];
    while (fread(iq, sizeof iq, 1, f) == 1) {
        power += (double)iq[0] * iq[0] + (double)iq[1] * iq[1];
        if (n > 0) { /* mean phase turn between samples */
            re += iq[0] * pa + iq[1] * pb;
            im += iq[1] * pa - iq[0] * pb;
        }
        pa = iq[0];
        pb = iq[1];
        ++n;
    }
    fclose(f);
    DEVICE_Disconnect();
    if (n == 0)
        return fail("read the data file", errorFailed);
    const double offset = atan2(im, re) * rate / (2.0 * 3.14159265358979323846);
    printf("strongest tone %+.3f MHz from the centre, at %.6f MHz, %.2f dBm\n", offset / 1e6, (cf + offset) / 1e6,
           10.0 * log10(power / n / 2.0 / 50.0 * 1000.0));
    return EXIT_SUCCESS;
}
