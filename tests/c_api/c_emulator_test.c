/* The emulator's C entries from a program compiled as C: a 500/600 instrument's converter
   board, tracking generator and FPGA version as the connected library sees them, the 300
   family's signal model and the stream's pace. Exit code names the failed step. */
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

static int connectTheOnlyInstrument(void)
{
    int count = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    if (DEVICE_Search(&count, ids, serial, type) != noError || count != 1)
        return -1;
    return DEVICE_Connect(ids[0]);
}

/* A 500/600 instrument per row: model, converter, tracking generator and FPGA version as
   set through the entries, and the range and identity the library then reports. */
static int boards500(void)
{
    static const struct {
        const char* model;
        int converterGHz;
        int trackingGenerator;
        int fpgaMajor, fpgaMinor;
        double maxCF;
        const char* fpgaText;
    } rows[] = {
        {"KVX518A", 0, 1, 3, 120, 7.5e9, "V3.120"},
        {"KVX518A", 18, 0, 3, 121, 18e9, "V3.121"},
        {"KVX532A", 32, 1, 4, 2, 31.8e9, "V4.2"},
    };
    for (int i = 0; i < (int)(sizeof rows / sizeof rows[0]); ++i) {
        double maxCF = 0.0;
        bool tg = false;
        char text[DEVINFO_MAX_STRLEN];
        const int step = 100 + 10 * i;
        CHECK(step, kvx_emulator_install(1, "B500001", rows[i].model, 1) == 0);
        CHECK(step + 1, kvx_emulator_set_converter(rows[i].converterGHz) == 0);
        CHECK(step + 2, kvx_emulator_set_tracking_generator(rows[i].trackingGenerator) == 0);
        CHECK(step + 3, kvx_emulator_set_fpga_version(rows[i].fpgaMajor, rows[i].fpgaMinor) == 0);
        CHECK(step + 4, connectTheOnlyInstrument() == noError);
        CHECK(step + 5, CONFIG_GetMaxCenterFreq(&maxCF) == noError && maxCF == rows[i].maxCF);
        CHECK(step + 6, TRKGEN_GetHwInstalled(&tg) == noError && tg == (rows[i].trackingGenerator != 0));
        CHECK(step + 7, DEVICE_GetFPGAVersion(text) == noError && strcmp(text, rows[i].fpgaText) == 0);
        CHECK(step + 8, DEVICE_Disconnect() == noError);
        kvx_emulator_uninstall();
    }
    /* Values out of range, and board entries on a 300 instrument or none at all. */
    CHECK(140, kvx_emulator_set_converter(18) == -1 && kvx_emulator_set_pace(1.0) == -1);
    CHECK(141, kvx_emulator_install(1, NULL, NULL, 1) == 0);
    CHECK(142, kvx_emulator_set_converter(26) == -1 && kvx_emulator_set_fpga_version(256, 0) == -1);
    CHECK(143, kvx_emulator_set_signal_model300(1, -30.0, 28e6) == -1);
    kvx_emulator_uninstall();
    CHECK(144, kvx_emulator_install(0, NULL, "KVX306", 1) == 0);
    CHECK(145, kvx_emulator_set_converter(0) == -1 && kvx_emulator_set_tracking_generator(1) == -1);
    CHECK(146, kvx_emulator_set_signal_model300(1, -30.0, 60e6) == -1 && kvx_emulator_set_pace(-1.0) == -1);
    kvx_emulator_uninstall();
    return 0;
}

/* Mean magnitude of a 1,024-sample IQ block at 1 GHz. */
static int blockMagnitude(double* magnitude)
{
    static float iq[2 * 1024];
    bool ready = false;
    int got = 0;
    CHECK(200, IQBLK_AcquireIQData() == noError);
    for (int i = 0; i < 300 && !ready; ++i)
        CHECK(201, IQBLK_WaitForIQDataReady(100, &ready) == noError);
    CHECK(202, ready && IQBLK_GetIQData(iq, &got, 1024) == noError && got == 1024);
    CHECK(203, IQBLK_FinishedIQData() == noError && DEVICE_Stop() == noError);
    *magnitude = 0.0;
    for (int k = 0; k < got; ++k)
        *magnitude += sqrt((double)iq[2 * k] * iq[2 * k] + (double)iq[2 * k + 1] * iq[2 * k + 1]);
    *magnitude /= got;
    return 0;
}

/* The 300 family's signal model: a tone 10 dB weaker at the input reads 10 dB weaker in
   the block, with the stream paced at the instrument's own rate. */
static int signalModel300(void)
{
    char text[DEVINFO_MAX_STRLEN];
    double loud = 0.0, quiet = 0.0;
    int rc = 0;
    CHECK(210, kvx_emulator_install(0, "B0C0042", "KVX306", 1) == 0);
    CHECK(211, kvx_emulator_set_fpga_version(1, 0) == 0);
    CHECK(212, kvx_emulator_set_signal_model300(1, -30.0, 28e6 - 2e6) == 0);
    CHECK(213, kvx_emulator_set_pace(1.0) == 0);
    CHECK(214, connectTheOnlyInstrument() == noError);
    CHECK(215, DEVICE_GetFPGAVersion(text) == noError && strcmp(text, "V1.0") == 0);
    CHECK(216, CONFIG_SetCenterFreq(1.0e9) == noError && CONFIG_SetReferenceLevel(-10.0) == noError);
    CHECK(217, IQBLK_SetIQBandwidth(10.0e6) == noError && IQBLK_SetIQRecordLength(1024) == noError);
    rc = blockMagnitude(&loud);
    if (rc != 0)
        return rc;
    CHECK(218, kvx_emulator_set_signal_model300(1, -40.0, 28e6 - 2e6) == 0);
    CHECK(219, kvx_emulator_set_pace(0.0) == 0);
    rc = blockMagnitude(&quiet);
    if (rc != 0)
        return rc;
    CHECK(220, loud > 0.0 && quiet > 0.0 && fabs(20.0 * log10(loud / quiet) - 10.0) < 0.5);
    /* Back to the plain test signal: the 14 MHz tone of 8,000 counts, far from this one. */
    CHECK(221, kvx_emulator_set_signal_model300(0, 0.0, 0.0) == 0);
    CHECK(222, DEVICE_Disconnect() == noError);
    kvx_emulator_uninstall();
    return 0;
}

int main(void)
{
    int rc = 0;
    /* The emulated instruments report no calibration: allow it. */
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    rc = boards500();
    if (rc == 0)
        rc = signalModel300();
    DEVICE_Disconnect();
    kvx_emulator_uninstall();
    if (rc == 0)
        puts("ok");
    return rc;
}
