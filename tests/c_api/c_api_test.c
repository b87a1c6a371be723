/* The public C interface from a C program: without an instrument, then against the
   emulated instrument from search to disconnect. Exit code names the failed step. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "emulator/kvx_emulator.h"
#include "kvx_api.h"

#define CHECK(step, cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "failed step %d: %s\n", step, #cond);                                                      \
            return step;                                                                                               \
        }                                                                                                              \
    } while (0)

static int withoutConnection(void)
{
    double cf = 0.0;
    bool ready = true;
    char text[DEVINFO_MAX_STRLEN];
    int count = -1;
    CHECK(1, DEVICE_SearchW(NULL, NULL, NULL, NULL) == errorParameter);
    CHECK(2, CONFIG_GetCenterFreq(&cf) == errorNotConnected);
    CHECK(3, IQBLK_AcquireIQData() == errorNotConnected);
    CHECK(4, IQBLK_WaitForIQDataReady(10, &ready) == errorNotConnected && !ready);
    CHECK(5, GetDeviceSerialNumber(text) == errorNotConnected);
    CHECK(6, GetDeviceTemperature() == -999.9);
    CHECK(7, DEVICE_GetAPIVersion(text) == noError && strcmp(text, "3.13.0087.0") == 0);
    CHECK(8, DEVICE_Disconnect() == noError);
    CHECK(9, IQBLK_GetIQData(NULL, &count, 10) == errorNotConnected && count == 0);
    return 0;
}

/* The emulated instrument streams a 14 MHz tone of 8000 counts; at 1 GHz the centre lies
   near 28 MHz in the digitised band, so the block holds the tone about 14 MHz below the
   centre with the tone's amplitude (counts / 32767) scaled by the path gain normalisation:
   the instrument holds no calibration constants, so at -10 dBm the nominal path gain of
   -5.3 dB and the IF VGA's 15 dB give -9.7 dB. */
static int checkBlock(void)
{
    static float iq[2 * 1024];
    int got = 0;
    double rate = 0.0, re = 0.0, im = 0.0, magnitude = 0.0;
    IQBLK_HEADER header;
    IQBLK_ACQINFO info;
    CHECK(60, IQBLK_GetIQData(iq, &got, 1024) == noError && got == 1024);
    CHECK(61, IQBLK_GetIQSampleRate(&rate) == noError && rate == 56.0e6);
    for (int k = 1; k < got; ++k) {
        /* b * conj(a): the phase turn from one sample to the next. */
        const double ar = iq[2 * k - 2], ai = iq[2 * k - 1], br = iq[2 * k], bi = iq[2 * k + 1];
        re += br * ar + bi * ai;
        im += bi * ar - br * ai;
        magnitude += sqrt(br * br + bi * bi);
    }
    const double offset = atan2(im, re) * rate / (2.0 * 3.14159265358979323846);
    magnitude /= got - 1;
    CHECK(62, fabs(offset + 14.0e6) < 0.3e6);
    CHECK(63, fabs(magnitude - 8000.0 / 32767.0 * pow(10.0, -9.7 / 20.0)) < 0.01);
    CHECK(64, GetIQHeader(&header) == noError && header.centerFrequency == 1.0e9 && header.iqBandwidth == 40.0e6);
    CHECK(65, IQBLK_GetIQAcqInfo(&info) == noError && info.acqStatus == 0);
    return 0;
}

static int session(void)
{
    int count = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    char text[DEVINFO_MAX_STRLEN];
    double cf = 0.0, level = 0.0, bw = 0.0;
    uint32_t length = 0;
    bool ready = false;
    int rc = 0;

    /* The emulated instrument reports no FPGA revision: allow it. */
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    CHECK(20, DEVICE_Search(&count, ids, serial, type) == noError);
    CHECK(21, count == 1 && strcmp(serial[0], "B0C0042") == 0);
    CHECK(22, DEVICE_Connect(ids[0]) == noError);

    CHECK(23, CONFIG_SetCenterFreq(1.0e9) == noError);
    CHECK(24, CONFIG_GetCenterFreq(&cf) == noError && fabs(cf - 1.0e9) < 1.0);
    CHECK(25, CONFIG_SetReferenceLevel(-10.0) == noError);
    CHECK(26, CONFIG_GetReferenceLevel(&level) == noError && level == -10.0);
    CHECK(27, IQBLK_SetIQBandwidth(40.0e6) == noError);
    CHECK(28, IQBLK_GetIQBandwidth(&bw) == noError && bw == 40.0e6);
    CHECK(29, IQBLK_SetIQRecordLength(1024) == noError);
    CHECK(30, IQBLK_GetIQRecordLength(&length) == noError && length == 1024);

    CHECK(31, IQBLK_AcquireIQData() == noError);
    for (int i = 0; i < 300 && !ready; ++i)
        CHECK(32, IQBLK_WaitForIQDataReady(100, &ready) == noError);
    CHECK(33, ready);
    rc = checkBlock();
    if (rc != 0)
        return rc;
    CHECK(34, IQBLK_FinishedIQData() == noError);
    CHECK(35, DEVICE_Stop() == noError);

    {
        uint32_t source = 9;
        bool occurred = true;
        uint64_t stamp = 1;
        CHECK(70, TRIG_SetTriggerSource(TRIGSRC_IFPOWER) == noError);
        CHECK(71, TRIG_GetTriggerSource(&source) == noError && source == TRIGSRC_IFPOWER);
        CHECK(72, DEVICE_GetEventStatus(4, &occurred, &stamp) == errorParameter && !occurred && stamp == 0);
        CHECK(73, GetIQData(NULL, 5, 10) == errorParameter);
    }
    CHECK(36, GetDeviceSerialNumber(text) == noError && strcmp(text, "B0C0042") == 0);
    CHECK(37, DEVICE_GetNomenclature(text) == noError && text[0] != '\0');
    CHECK(38, DEVICE_GetFWVersion(text) == noError && text[0] == 'V');
    CHECK(39, DEVICE_GetFPGAVersion(text) == noError && text[0] == 'V');
    CHECK(40, DEVICE_GetHWVersion(text) == noError && text[0] == 'V');

    CHECK(41, DEVICE_Disconnect() == noError);
    CHECK(42, CONFIG_GetCenterFreq(&cf) == errorNotConnected);
    return 0;
}

int main(void)
{
    int rc = withoutConnection();
    if (rc != 0)
        return rc;
    if (kvx_emulator_install(0, "B0C0042", "KVX306", 1) != 0)
        return 50;
    rc = session();
    DEVICE_Disconnect();
    kvx_emulator_uninstall();
    if (rc == 0)
        puts("ok");
    return rc;
}
