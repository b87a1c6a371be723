/* The emulator's C entries from a program compiled as C: a 500/600 instrument's converter
   board, tracking generator and FPGA version as the connected library sees them, the 300
   family's signal model and the stream's pace, the 500/600 family's signal model (its
   sources and gain table) under the power-on self tests and the alignment, and a known
   reflection measured by the VNA. Exit code names the failed step. */
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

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

/* The low-level power-on self test: true when every test passed. */
static bool postPasses(void) { return EST_RunPOST(1) == noError && EST_GetPOSTSuccess(); }

/* One test's status after the last run (1: failed). */
static int32_t testStatus(uint32_t id)
{
    int32_t status = -1;
    char text[EST_STATUS_TEXT_CAPACITY];
    return EST_QueryStatus(id, &status, text) == noError ? status : -1;
}

/* The power-on self tests on the 500/600 front-end model of a test bench's board: they
   need the model to pass; a weaker 112 MHz source fails the RF CW source test (12), a
   20 dB pad 5 dB off its gain table the pad's test (16). Then the alignment on the model's
   PRBS source. */
static int post500(void)
{
    kvx_emulator_gains500 gains;
    double pad = 0.0;
    bool aligned = false;
    CHECK(300, kvx_emulator_install(1, "B500002", "KVX518A", 1) == 0);
    CHECK(301, kvx_emulator_set_tracking_generator(1) == 0);
    CHECK(302, kvx_emulator_set_sources500(-10.0, -20.0, -14.0) == -1 && kvx_emulator_get_gains500(&gains) == -1);
    CHECK(303, connectTheOnlyInstrument() == noError);
    CHECK(304, !postPasses());
    CHECK(305, DEVICE_Disconnect() == noError);

    CHECK(310, kvx_emulator_set_signal_model500(1, -INFINITY, 0.0) == 0 && kvx_emulator_set_pace(0.1) == 0);
    CHECK(311, connectTheOnlyInstrument() == noError);
    CHECK(312, postPasses());
    CHECK(313, kvx_emulator_set_sources500(-10.0, -50.0, -14.0) == 0);
    CHECK(314, !postPasses() && testStatus(12) == 1);
    CHECK(315, kvx_emulator_set_sources500(-10.0, -20.0, -14.0) == 0 && postPasses());
    CHECK(316, kvx_emulator_get_gains500(&gains) == 0 && gains.atten20dB_db == -20.0 && gains.rf_path_db > 0.0);
    pad = gains.atten20dB_db;
    gains.atten20dB_db = pad - 5.0;
    CHECK(317, kvx_emulator_set_gains500(&gains) == 0);
    CHECK(318, !postPasses() && testStatus(16) == 1);
    gains.atten20dB_db = pad;
    CHECK(319, kvx_emulator_set_gains500(&gains) == 0 && postPasses());
    gains.if_vga_step_db[3] = NAN;
    CHECK(320, kvx_emulator_set_gains500(&gains) == -1 && kvx_emulator_set_gains500(NULL) == -1);
    CHECK(321, kvx_emulator_set_sources500(INFINITY, -20.0, -14.0) == -1);
    CHECK(322, kvx_emulator_set_signal_model500(1, -30.0, 57e6) == -1);

    CHECK(330, ALIGN_RunAlignment() == noError);
    CHECK(331, IsAligned(&aligned) == noError && aligned);
    CHECK(339, DEVICE_Disconnect() == noError);
    kvx_emulator_uninstall();
    return 0;
}

static atomic_int gVnaPoints;
static double gVnaRe, gVnaIm, gVnaFreq;

static void onVnaPoints(uintptr_t reserved, uint16_t bits, float progress, int32_t n, const double* f, const double* re,
                        const double* im)
{
    (void)reserved;
    (void)bits;
    (void)progress;
    if (n < 1 || atomic_load(&gVnaPoints) > 0)
        return;
    gVnaFreq = f[n - 1];
    gVnaRe = re[n - 1];
    gVnaIm = im[n - 1];
    atomic_store(&gVnaPoints, n);
}

/* A one-port measurement of the known reflection, uncorrected, at 1 GHz: the tone sits
   where the measurement looks for it, the centre frequency at the sampled IF plus the
   generator's offset. */
static int vna500(void)
{
    const double f = 1.0e9, wantRe = 0.5 * cos(0.8), wantIm = 0.5 * sin(0.8);
    double freqs[1] = {f}, ifHz = 0.0, tgHz = 0.0;
    VNAMeasRequest request = {0, 112e6 / 112000.0, 1, freqs, 0, 0};
    VNADTFSettings dtf;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    memset(&dtf, 0, sizeof dtf);
    dtf.velocityFactor = 0.66;
    CHECK(400, kvx_emulator_install(1, "B500003", "KVX518A", 1) == 0);
    CHECK(401, kvx_emulator_set_tracking_generator(1) == 0);
    CHECK(402,
          kvx_emulator_set_vna_reflection(NAN, 0.0, 28e6) == -1 &&
              kvx_emulator_set_vna_reflection(0.5, 0.0, -1.0) == -1);
    CHECK(403, connectTheOnlyInstrument() == noError);
    CHECK(404, VNA_InitializeMeasurement(&dtf, &request, NULL) == noError && dtf.calStatus == 0);
    CHECK(405, TRKGEN_SetEnable(true) == noError && CONFIG_SetCenterFreq(f) == noError && SetTgFreq(f) == noError);
    CHECK(406, GetCenterFrequencyAtSampledIF(&ifHz) == noError && GetTgFreq(&tgHz) == noError);
    CHECK(407, kvx_emulator_set_vna_reflection(wantRe, wantIm, ifHz + tgHz - f) == 0);
    atomic_store(&gVnaPoints, 0);
    CHECK(408, VNA_RegisterMeasurementFrequencyCallback(onVnaPoints) == noError);
    CHECK(409, VNA_StartMeasureReflectionCoef() == noError);
    for (int i = 0; i < 12000 && atomic_load(&gVnaPoints) == 0; ++i)
        nanosleep(&pause, NULL);
    CHECK(410, VNA_StopMeasurement() == noError && atomic_load(&gVnaPoints) > 0);
    CHECK(411, gVnaFreq == f);
    /* 16-bit records of a tone of 8,000 counts. */
    CHECK(412, hypot(gVnaRe - wantRe, gVnaIm - wantIm) < 2e-3);
    CHECK(413, VNA_RegisterMeasurementFrequencyCallback(NULL) == noError && DEVICE_Disconnect() == noError);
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
    if (rc == 0)
        rc = post500();
    if (rc == 0)
        rc = vna500();
    DEVICE_Disconnect();
    kvx_emulator_uninstall();
    if (rc == 0)
        puts("ok");
    return rc;
}
