/* The instrument API as plain C functions. Usable from C and C++.
   Every function answers a ReturnStatus (0 success) unless its comment says otherwise.
   Booleans are one byte (0 false, 1 true); frequencies in Hz, levels in dBm.
   A function listed with a second name is the same function under both names. */
#ifndef KVX_API_H
#define KVX_API_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include "kvx_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Search result shapes. */
#define DEVSRCH_MAX_NUM_DEVICES 20
#define DEVSRCH_SERIAL_MAX_STRLEN 100
#define DEVSRCH_TYPE_MAX_STRLEN 20
/* Size of every text buffer the version and identity functions fill. */
#define DEVINFO_MAX_STRLEN 100

/* ---- Search and connection ---- */
ReturnStatus DEVICE_SearchW(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                            wchar_t deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                            wchar_t deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
ReturnStatus DEVICE_Search(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                           char deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                           char deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
/* The arrays stay owned by the library; every call overwrites them. */
ReturnStatus DEVICE_SearchIntW(int* numDevicesFound, int** deviceIDs, const wchar_t*** deviceSerial,
                               const wchar_t*** deviceType);
ReturnStatus DEVICE_SearchInt(int* numDevicesFound, int** deviceIDs, const char*** deviceSerial,
                              const char*** deviceType);
ReturnStatus Search(int deviceIDs[DEVSRCH_MAX_NUM_DEVICES], const wchar_t* deviceSerial[DEVSRCH_MAX_NUM_DEVICES],
                    int* numDevicesFound);

ReturnStatus DEVICE_Connect(int deviceID);      /* second name: Connect */
ReturnStatus Connect(int deviceID);
ReturnStatus ConnectAndInitialize(int deviceID, bool initialize);
ReturnStatus DEVICE_Disconnect(void);           /* second name: Disconnect */
ReturnStatus Disconnect(void);
/* Without a connection, a simulated instrument; an existing connection is kept. */
ReturnStatus SetSimMode(void);

/* ---- Configuration ---- */
ReturnStatus CONFIG_Preset(void);               /* second name: Preset */
ReturnStatus Preset(void);
ReturnStatus CONFIG_SetReferenceLevel(double refLevel);
ReturnStatus SetReferenceLevel(double refLevel);
ReturnStatus CONFIG_GetReferenceLevel(double* refLevel);
ReturnStatus GetReferenceLevel(double* refLevel);
ReturnStatus CONFIG_GetMaxCenterFreq(double* maxCF);
ReturnStatus GetMaxCenterFreq(double* maxCF);
ReturnStatus CONFIG_GetMinCenterFreq(double* minCF);
ReturnStatus GetMinCenterFreq(double* minCF);
ReturnStatus CONFIG_SetCenterFreq(double cf);
ReturnStatus SetCenterFreq(double cf);
ReturnStatus CONFIG_GetCenterFreq(double* cf);
ReturnStatus GetCenterFreq(double* cf);
ReturnStatus CONFIG_SetExternalRefEnable(bool exRefEn);
ReturnStatus SetExternalRefEnable(bool exRefEn);
ReturnStatus CONFIG_GetExternalRefEnable(bool* exRefEn);
ReturnStatus GetExternalRefEnable(bool* exRefEn);
ReturnStatus CONFIG_GetAutoAttenuationEnable(bool* enable);
ReturnStatus GetAutoAttenuationMode(bool* enable);
ReturnStatus CONFIG_SetAutoAttenuationEnable(bool enable);
ReturnStatus SetAutoAttenuationMode(bool enable);
ReturnStatus CONFIG_GetRFPreampEnable(bool* enable);
ReturnStatus GetPreampEnable(bool* enable);
ReturnStatus CONFIG_SetRFPreampEnable(bool enable);
ReturnStatus SetPreampEnable(bool enable);
ReturnStatus CONFIG_GetRFInputEnable(bool* enable);
ReturnStatus GetInputEnable(bool* enable);
ReturnStatus CONFIG_SetRFInputEnable(bool enable);
ReturnStatus SetInputEnable(bool enable);
ReturnStatus CONFIG_GetRFAttenuator(double* value);
ReturnStatus GetRFAttenuator(double* value);
ReturnStatus CONFIG_SetRFAttenuator(double value);
ReturnStatus SetRFAttenuator(double value);

/* ---- Trigger ---- */
ReturnStatus TRIG_SetTriggerMode(uint32_t mode);
ReturnStatus SetTriggerMode(uint32_t mode);
ReturnStatus TRIG_GetTriggerMode(uint32_t* mode);
ReturnStatus GetTriggerMode(uint32_t* mode);
ReturnStatus TRIG_SetTriggerPositionPercent(double trigPosPercent);
ReturnStatus SetTriggerPositionPercent(double trigPosPercent);

/* ---- Run control and IQ block ---- */
ReturnStatus IQBLK_AcquireIQData(void);         /* second names: DEVICE_Run, Run */
ReturnStatus DEVICE_Run(void);
ReturnStatus Run(void);
ReturnStatus DEVICE_Stop(void);                 /* second name: Stop */
ReturnStatus Stop(void);
ReturnStatus DEVICE_PrepareForRun(void);        /* second name: PrepareForRun */
ReturnStatus PrepareForRun(void);
ReturnStatus DEVICE_StartFrameTransfer(void);   /* second name: StartFrameTransfer */
ReturnStatus StartFrameTransfer(void);
ReturnStatus IQBLK_GetMaxIQBandwidth(double* maxBandwidth);
ReturnStatus GetMaxIQBandwidth(double* maxBandwidth);
ReturnStatus IQBLK_GetMinIQBandwidth(double* minBandwidth);
ReturnStatus GetMinIQBandwidth(double* minBandwidth);
ReturnStatus IQBLK_SetIQBandwidth(double iqBandwidth);
ReturnStatus IQBLK_GetIQBandwidth(double* iqBandwidth);
ReturnStatus GetIQBandwidth(double* iqBandwidth);
ReturnStatus IQBLK_SetIQRecordLength(int recordLength);
ReturnStatus SetIQRecordLength(int recordLength);
ReturnStatus IQBLK_GetIQRecordLength(int* recordLength);
ReturnStatus GetIQRecordLength(int* recordLength);
/* Waits up to timeoutMsec; 303 while another caller waits or a disconnect runs. */
ReturnStatus IQBLK_WaitForIQDataReady(int timeoutMsec, bool* ready);
ReturnStatus WaitForIQDataReady(int timeoutMsec, bool* ready);
/* iqData receives interleaved I, Q float pairs: room for reqLength pairs. */
ReturnStatus IQBLK_GetIQData(float* iqData, int* outLength, int reqLength);
ReturnStatus IQBLK_GetIQDataDeinterleaved(float* iData, float* qData, int* outLength, int reqLength);
ReturnStatus IQBLK_FinishedIQData(void);

/* ---- Identity and versions (text buffers of DEVINFO_MAX_STRLEN bytes) ---- */
ReturnStatus DEVICE_GetAPIVersion(char* apiVersion);   /* second name: GetAPIVersion */
ReturnStatus GetAPIVersion(char* apiVersion);
ReturnStatus GetFirmwareVersion(char* fwVersion);
ReturnStatus DEVICE_GetFWVersion(char* fwVersion);
ReturnStatus GetFPGAVersion(char* fpgaVersion);
ReturnStatus DEVICE_GetFPGAVersion(char* fpgaVersion);
ReturnStatus GetHWVersion(char* hwVersion);
ReturnStatus DEVICE_GetHWVersion(char* hwVersion);
ReturnStatus GetDeviceSerialNumber(char* serialNum);
ReturnStatus DEVICE_GetSerialNumber(char* serialNum);
ReturnStatus DEVICE_GetNomenclature(char* nomenclature);
ReturnStatus GetDeviceNomenclature(char* nomenclature);
/* Degrees Celsius; -999.9 without a connection. */
double GetDeviceTemperature(void);
ReturnStatus DEVICE_GetOverTemperatureStatus(bool* overTemperature);
ReturnStatus DEVICE_POST_SetEnable(bool enable);
ReturnStatus DEVICE_POST_GetEnable(bool* enabled);

/* ---- Shared log masks (no result; 0 when the shared log cannot be had) ---- */
void SetCurrentLogMask(uint64_t mask);
uint64_t GetCurrentLogMask(void);
void SetCurrentOptionMask(uint64_t mask);
uint64_t GetCurrentOptionMask(void);
/* Option bits */
#define OPT_MINIMAL_CONNECT_BIT (UINT64_C(1) << 6)
#define OPT_ALLOW_INVALID_CAL_DATA_BIT (UINT64_C(1) << 50)

#ifdef __cplusplus
}
#endif

#endif /* KVX_API_H */
