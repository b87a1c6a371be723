/* The public C interface from a C program: without an instrument, then against the
   emulated instrument from search to disconnect. Exit code names the failed step. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "emulator/kvx_emulator.h"
#include "kvx_api.h"

#define CHECK(step, cond)                                   \
    do {                                                    \
        if (!(cond)) {                                      \
            fprintf(stderr, "failed step %d: %s\n", step, #cond); \
            return step;                                    \
        }                                                   \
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

static int session(void)
{
    int count = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    char text[DEVINFO_MAX_STRLEN];
    double cf = 0.0, level = 0.0, bw = 0.0;
    int length = 0;
    bool ready = false;

    /* The emulated instrument reports no FPGA revision: allow it. */
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    CHECK(20, DEVICE_Search(&count, ids, serial, type) == noError);
    CHECK(21, count == 1 && strcmp(serial[0], "B0C0042") == 0);
    CHECK(22, DEVICE_Connect(ids[0]) == noError);

    CHECK(23, CONFIG_SetCenterFreq(1.0e9) == noError);
    CHECK(24, CONFIG_GetCenterFreq(&cf) == noError && fabs(cf - 1.0e9) < 1.0);
    CHECK(25, CONFIG_SetReferenceLevel(-10.0) == noError);
    CHECK(26, CONFIG_GetReferenceLevel(&level) == noError && level == -10.0);
    CHECK(27, IQBLK_SetIQBandwidth(5.0e6) == noError);
    CHECK(28, IQBLK_GetIQBandwidth(&bw) == noError && bw > 0.0);
    CHECK(29, IQBLK_SetIQRecordLength(1024) == noError);
    CHECK(30, IQBLK_GetIQRecordLength(&length) == noError && length == 1024);

    CHECK(31, IQBLK_AcquireIQData() == noError);
    CHECK(32, IQBLK_WaitForIQDataReady(500, &ready) == noError);
    if (ready) {
        static float iq[2 * 1024];
        int got = 0;
        CHECK(33, IQBLK_GetIQData(iq, &got, 1024) == noError && got > 0);
    }
    CHECK(34, IQBLK_FinishedIQData() == noError);
    CHECK(35, DEVICE_Stop() == noError);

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
