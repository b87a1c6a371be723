/* The instrument API as plain C functions. Usable from C and C++.
   Every function answers a ReturnStatus (0 success) unless its comment says otherwise.
   Booleans are one byte (0 false, 1 true); frequencies in Hz, levels in dBm.
   A function listed with a second name is the same function under both names. */
#ifndef KVX_API_H
#define KVX_API_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include "kvx_options.h"
#include "kvx_status.h"

/* The library's exported functions; everything else in it is hidden. */
#if defined(__GNUC__)
#define KVX_API_EXPORT __attribute__((visibility("default")))
#else
#define KVX_API_EXPORT
#endif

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
KVX_API_EXPORT ReturnStatus DEVICE_SearchW(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                                           wchar_t deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                                           wchar_t deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
KVX_API_EXPORT ReturnStatus DEVICE_Search(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                                          char deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                                          char deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
/* The arrays stay owned by the library; every call overwrites them. */
KVX_API_EXPORT ReturnStatus DEVICE_SearchIntW(int* numDevicesFound, int** deviceIDs, const wchar_t*** deviceSerial,
                                              const wchar_t*** deviceType);
KVX_API_EXPORT ReturnStatus DEVICE_SearchInt(int* numDevicesFound, int** deviceIDs, const char*** deviceSerial,
                                             const char*** deviceType);
KVX_API_EXPORT ReturnStatus Search(int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                                   const wchar_t* deviceSerial[DEVSRCH_MAX_NUM_DEVICES], int* numDevicesFound);

/* Blocks until the instrument is ready, or the connect has failed: seconds on an instrument,
   which is opened, gets its calibration (from its flash, or from the disk cache of an
   earlier connect), is preset, makes a warm-up acquisition (waited for up to 10 s) and,
   when DEVICE_POST_SetEnable is on, runs its power-on self test (seconds more). No progress
   is reported; the shared log has each step. SetSimMode takes a fraction of a second. A
   connect that fails leaves nothing connected: every later call answers 101 until a connect
   succeeds. */
KVX_API_EXPORT ReturnStatus DEVICE_Connect(int deviceID); /* second name: Connect */
KVX_API_EXPORT ReturnStatus Connect(int deviceID);
KVX_API_EXPORT ReturnStatus ConnectAndInitialize(int deviceID, bool initialize);
KVX_API_EXPORT ReturnStatus DEVICE_Disconnect(void); /* second name: Disconnect */
KVX_API_EXPORT ReturnStatus Disconnect(void);
/* Without a connection, a simulated instrument; an existing connection is kept. */
KVX_API_EXPORT ReturnStatus SetSimMode(void);

/* ---- Configuration ---- */
KVX_API_EXPORT ReturnStatus CONFIG_Preset(void); /* second name: Preset */
KVX_API_EXPORT ReturnStatus Preset(void);
/* Range: any finite level in dBm (NaN or infinite: 302, nothing changes). The instrument
   sets its gains so that a signal at the level arrives 10 dB below the ADC's full scale;
   beyond its gain range the least or greatest gain stays set, without an error, and the
   level reads back as given. */
KVX_API_EXPORT ReturnStatus CONFIG_SetReferenceLevel(double refLevel);
KVX_API_EXPORT ReturnStatus SetReferenceLevel(double refLevel);
KVX_API_EXPORT ReturnStatus CONFIG_GetReferenceLevel(double* refLevel);
KVX_API_EXPORT ReturnStatus GetReferenceLevel(double* refLevel);
KVX_API_EXPORT ReturnStatus CONFIG_GetMaxCenterFreq(double* maxCF);
KVX_API_EXPORT ReturnStatus GetMaxCenterFreq(double* maxCF);
KVX_API_EXPORT ReturnStatus CONFIG_GetMinCenterFreq(double* minCF);
KVX_API_EXPORT ReturnStatus GetMinCenterFreq(double* minCF);
/* Range: CONFIG_GetMinCenterFreq to CONFIG_GetMaxCenterFreq (9 kHz to 6.2 GHz on the
   simulated instrument). Outside it, or NaN: 302 and the centre frequency stays. Blocks
   while the instrument tunes and waits for its first LO to lock (milliseconds); 3009 when
   it does not lock. */
KVX_API_EXPORT ReturnStatus CONFIG_SetCenterFreq(double cf);
KVX_API_EXPORT ReturnStatus SetCenterFreq(double cf);
KVX_API_EXPORT ReturnStatus CONFIG_GetCenterFreq(double* cf);
KVX_API_EXPORT ReturnStatus GetCenterFreq(double* cf);
KVX_API_EXPORT ReturnStatus CONFIG_SetExternalRefEnable(bool exRefEn);
KVX_API_EXPORT ReturnStatus SetExternalRefEnable(bool exRefEn);
KVX_API_EXPORT ReturnStatus CONFIG_GetExternalRefEnable(bool* exRefEn);
KVX_API_EXPORT ReturnStatus GetExternalRefEnable(bool* exRefEn);
KVX_API_EXPORT ReturnStatus CONFIG_GetAutoAttenuationEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GetAutoAttenuationMode(bool* enable);
KVX_API_EXPORT ReturnStatus CONFIG_SetAutoAttenuationEnable(bool enable);
KVX_API_EXPORT ReturnStatus SetAutoAttenuationMode(bool enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetRFPreampEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GetPreampEnable(bool* enable);
KVX_API_EXPORT ReturnStatus CONFIG_SetRFPreampEnable(bool enable);
KVX_API_EXPORT ReturnStatus SetPreampEnable(bool enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetRFInputEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GetInputEnable(bool* enable);
KVX_API_EXPORT ReturnStatus CONFIG_SetRFInputEnable(bool enable);
KVX_API_EXPORT ReturnStatus SetInputEnable(bool enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetRFAttenuator(double* value);
KVX_API_EXPORT ReturnStatus GetRFAttenuator(double* value);
/* The RF attenuation used while automatic attenuation is off, in dB as a gain (-20 for
   20 dB): 0 to -51 on the 500/600 family, rounded to whole dB; outside, the nearest limit
   is set and 0 answered. NaN or infinite: 302, nothing changes. The 300 family answers 0
   and sets its attenuator from the reference level alone; the simulated instrument answers
   9901. Applied when the next acquisition is prepared; CONFIG_GetRFAttenuator reads the
   attenuation in use, the same way. */
KVX_API_EXPORT ReturnStatus CONFIG_SetRFAttenuator(double value);
KVX_API_EXPORT ReturnStatus SetRFAttenuator(double value);

/* ---- Configuration: tuning, filters, reference and its oscillator DAC ---- */
/* Held until the next run; no second name. */
KVX_API_EXPORT ReturnStatus SetCenterFreqInternal(double cf);
/* The centre the client's centre frequency is tuned to (the synthesizers' nearest), the
   next record's: also right after a stepped spectrum trace. */
KVX_API_EXPORT ReturnStatus GetTunedCenterFreq(double* cf);
/* Where the centre frequency lies in the digitised band, for the tuning of the client's
   centre frequency, which the next record and the next IF stream carry: also right after a
   stepped spectrum trace, whose last step keeps the instrument tuned elsewhere until the
   next run. 28 MHz on the simulated instrument, the recorded IF in replay. */
KVX_API_EXPORT ReturnStatus GetCenterFrequencyAtSampledIF(double* cf);
/* 3010 when no external reference is measured. */
KVX_API_EXPORT ReturnStatus CONFIG_GetExternalRefFrequency(double* extFreq);
KVX_API_EXPORT ReturnStatus GetExternalRefFrequency(double* extFreq);
KVX_API_EXPORT ReturnStatus CONFIG_GetNarrowFilterEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GetNarrowFilterSelect(bool* enable);
KVX_API_EXPORT ReturnStatus CONFIG_SetNarrowFilterEnable(bool enable);
KVX_API_EXPORT ReturnStatus SetNarrowFilterSelect(bool enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetRFAttenuatorStepSize(double* step);
KVX_API_EXPORT ReturnStatus GetRFAttenuatorStepSize(double* step);
KVX_API_EXPORT ReturnStatus SetInternalReferenceOut(bool enable);
KVX_API_EXPORT ReturnStatus GetInternalReferenceOut(bool* enable);
KVX_API_EXPORT ReturnStatus GetSignalPathOptimizationMode(uint32_t* mode);
/* Any value is stored and read back. On the 500/600 family with automatic attenuation, 1
   plans 10 dB more front-end gain (for adjacent-channel measurements), any other value the
   usual plan; other instruments ignore it. Applied when the next acquisition is prepared. */
KVX_API_EXPORT ReturnStatus SetSignalPathOptimizationMode(uint32_t mode);
/* running: 1 while the instrument transfers frames. */
KVX_API_EXPORT ReturnStatus GetRunState(uint32_t* running);

/* Frequency reference sources. */
#define FREQREF_INTERNAL 0
#define FREQREF_EXTERNAL 1
#define FREQREF_GNSS 2
#define FREQREF_USER 3
/* Read back when the present state matches none of the sources. */
#define FREQREF_UNKNOWN 999
/* 302 above 3; an external reference that does not lock leaves the internal one in use
   and answers the switch's code; the GNSS source needs a GNSS receiver (107). */
KVX_API_EXPORT ReturnStatus CONFIG_SetFrequencyReferenceSource(uint32_t source);
KVX_API_EXPORT ReturnStatus CONFIG_GetFrequencyReferenceSource(uint32_t* source);

/* User setting of the reference-oscillator DAC, as text:
   "$FRU,<nomenclature>,<serial>,<dac>,<YYYY-MM-DDThh:mm:ss>,<temperature %.2f>*<checksum>".
   The checksum is the XOR of the characters from "$" to the one before "*", in decimal;
   a negative checksum accepts the text for any instrument. Nomenclature and serial number
   hold at most 50 characters each, the temperature lies within +-1000. */
typedef struct FreqRefUserSetting {
    bool valid;
    uint32_t dacValue;
    char dateTime[20];
    double temperature;
} FreqRefUserSetting;
/* The longest text CONFIG_GetFreqRefUserSetting writes, terminator included. */
#define FREQREF_USER_SETTING_STRLEN 150
/* An invalid text gives 0 with valid false. */
KVX_API_EXPORT ReturnStatus CONFIG_DecodeFreqRefUserSettingString(const char* text, FreqRefUserSetting* decoded);
/* Null or empty: the present DAC value, local time and board temperature; otherwise the
   text must decode as valid (302). */
KVX_API_EXPORT ReturnStatus CONFIG_SetFreqRefUserSetting(const char* text);
/* text: FREQREF_USER_SETTING_STRLEN bytes; "Invalid User Setting" before any setting. */
KVX_API_EXPORT ReturnStatus CONFIG_GetFreqRefUserSetting(char* text);

/* GNSS disciplining of the reference (modes 2, 3, 4) and GNSS time alignment: 107 on an
   instrument without a running GNSS handler; mode 0 or above 4 gives 302. */
KVX_API_EXPORT ReturnStatus CONFIG_SetModeGnssFreqRefCorrection(uint32_t mode);
KVX_API_EXPORT ReturnStatus CONFIG_GetModeGnssFreqRefCorrection(uint32_t* mode);
KVX_API_EXPORT ReturnStatus CONFIG_GetStatusGnssFreqRefCorrection(uint32_t* state, uint32_t* value);
/* Either output may be null; both read -1e13 when no offset is known. */
KVX_API_EXPORT ReturnStatus CONFIG_GetStatusGnssFreqRefCorrectionOffset(double* offset1, double* offset2);
KVX_API_EXPORT ReturnStatus CONFIG_SetEnableGnssTimeRefAlign(bool enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetEnableGnssTimeRefAlign(bool* enable);
KVX_API_EXPORT ReturnStatus CONFIG_GetStatusGnssTimeRefAlign(bool* aligned);

/* The reference-oscillator DAC: the value last written by anyone, stepped or replaced. */
KVX_API_EXPORT ReturnStatus CONFIG_SetValueRefOscDac(uint32_t value);
KVX_API_EXPORT ReturnStatus CONFIG_GetValueRefOscDac(uint32_t* value);
KVX_API_EXPORT ReturnStatus CONFIG_IncDecValueRefOscDac(bool increment);

/* Response of external equipment between the signal and the input: up to three tables,
   each of count points, frequencies in Hz ascending, magnitudes in dB; their sum is
   applied to the results. A disabled or empty table contributes nothing. 302 for a null
   table or bad points (the previous tables stay). */
typedef struct ExternalCorrectionTable {
    uint8_t enable;
    int32_t count;
    const double* frequencies;
    const double* magnitudes;
} ExternalCorrectionTable;
KVX_API_EXPORT ReturnStatus SetExternalCorrectionTables(const ExternalCorrectionTable* table1,
                                                        const ExternalCorrectionTable* table2,
                                                        const ExternalCorrectionTable* table3);
/* Gain of external equipment in dB; 9901 on a simulated instrument. */
KVX_API_EXPORT ReturnStatus SetExternalGainIndB(double gain);

/* ---- Trigger ---- */
/* Range: 0 free run, 1 triggered. Any other value is stored and reads back as given, and
   the instrument runs free. */
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerMode(uint32_t mode);
KVX_API_EXPORT ReturnStatus SetTriggerMode(uint32_t mode);
KVX_API_EXPORT ReturnStatus TRIG_GetTriggerMode(uint32_t* mode);
KVX_API_EXPORT ReturnStatus GetTriggerMode(uint32_t* mode);
/* Range: 0 to 100 (% of the record before the trigger; 50 at connect). Outside it the call
   is ignored and still answers 0.
   A triggered IQ block takes its samples before the trigger from frames that arrive after
   IQBLK_AcquireIQData: that share of the record (its length / IQBLK_GetIQSampleRate times
   the percentage) and its filters' lead, in whole frames of 8,178 samples at 112 MS/s
   (73 us), and one frame more. A trigger before they have all come (an IF power or
   external trigger, which still raises DEVEVENT_IFPOWER_TRIGGER, a forced or a time
   trigger) does not start the record: it waits for the next trigger after them, which for
   an IF power trigger is the level's next crossing on the edge TRIG_SetTriggerTransition
   selects (a burst already on gives none while it stays on), or TRIG_ForceTrigger. */
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerPositionPercent(double trigPosPercent);
KVX_API_EXPORT ReturnStatus SetTriggerPositionPercent(double trigPosPercent);

/* ---- Run control and IQ block ---- */
/* Starts one IQ block (with the spectrum measurement enabled, one trace: see
   SPECTRUM_AcquireTrace) and returns once the acquisition is started: after the pending
   tuning is applied, milliseconds. The record is made meanwhile, on the simulated
   instrument too, and IQBLK_WaitForIQDataReady waits for it (on the simulated instrument
   the wait covers its synthesis): a record lasts its length / IQBLK_GetIQSampleRate after
   the instrument starts (milliseconds); a triggered one waits for its trigger, one that
   comes after the record's samples before the trigger (see
   TRIG_SetTriggerPositionPercent): an earlier one does not start it. From an
   instrument a record (its history before a trigger too) holds only frames that arrive
   after this call, also while the instrument streams on from the record before: its first
   sample is later than the present time REFTIME_GetCurrentTime answered before the call.
   Called from another thread while an IQ block read is under way, DEVICE_Run and
   DEVICE_Disconnect wait until the read ends (about half a second at the longest records);
   DEVICE_Stop returns at once, and the read still delivers the held record. */
KVX_API_EXPORT ReturnStatus IQBLK_AcquireIQData(void); /* second names: DEVICE_Run, Run */
KVX_API_EXPORT ReturnStatus DEVICE_Run(void);
KVX_API_EXPORT ReturnStatus Run(void);
KVX_API_EXPORT ReturnStatus DEVICE_Stop(void); /* second name: Stop */
KVX_API_EXPORT ReturnStatus Stop(void);
KVX_API_EXPORT ReturnStatus DEVICE_PrepareForRun(void); /* second name: PrepareForRun */
KVX_API_EXPORT ReturnStatus PrepareForRun(void);
KVX_API_EXPORT ReturnStatus DEVICE_StartFrameTransfer(void); /* second name: StartFrameTransfer */
KVX_API_EXPORT ReturnStatus StartFrameTransfer(void);
/* running: true while the instrument transfers frames. */
KVX_API_EXPORT ReturnStatus DEVICE_GetEnable(bool* running);
KVX_API_EXPORT ReturnStatus IQBLK_GetMaxIQBandwidth(double* maxBandwidth);
KVX_API_EXPORT ReturnStatus GetMaxIQBandwidth(double* maxBandwidth);
KVX_API_EXPORT ReturnStatus IQBLK_GetMinIQBandwidth(double* minBandwidth);
KVX_API_EXPORT ReturnStatus GetMinIQBandwidth(double* minBandwidth);
/* Range: IQBLK_GetMinIQBandwidth to IQBLK_GetMaxIQBandwidth (100 Hz to 40 MHz on the
   simulated instrument). Outside it the nearest limit is set and 302 answered; NaN: 302,
   nothing changes. */
KVX_API_EXPORT ReturnStatus IQBLK_SetIQBandwidth(double iqBandwidth);
KVX_API_EXPORT ReturnStatus IQBLK_GetIQBandwidth(double* iqBandwidth);
KVX_API_EXPORT ReturnStatus GetIQBandwidth(double* iqBandwidth);
/* Range: 2 to IQBLK_GetMaxIQRecordLength samples (the maximum record time at the present
   IQ sample rate). Below 2 or above INT32_MAX: 302, nothing changes. A length between the
   maximum and INT32_MAX is accepted and IQBLK_GetIQRecordLength reads it back, but a block
   then holds only the maximum record time's samples (at the IQ bandwidth of the run):
   IQBLK_GetIQData's outLength says how many. */
KVX_API_EXPORT ReturnStatus IQBLK_SetIQRecordLength(uint32_t recordLength);
KVX_API_EXPORT ReturnStatus SetIQRecordLength(uint32_t recordLength);
KVX_API_EXPORT ReturnStatus IQBLK_GetIQRecordLength(uint32_t* recordLength);
KVX_API_EXPORT ReturnStatus GetIQRecordLength(uint32_t* recordLength);
/* Waits up to timeoutMsec. The IQ block readers (this wait, every form of IQBLK_GetIQData,
   GetIQHeader, IQBLK_GetIQAcqInfo) do not wait for each other: while another thread is
   inside one of them, or a disconnect runs, they answer 303 at once, also for a record
   that is ready; so they do while an enabled spectrum measurement waits to read its step.
   Asking again is the answer. */
KVX_API_EXPORT ReturnStatus IQBLK_WaitForIQDataReady(uint32_t timeoutMsec, bool* ready);
KVX_API_EXPORT ReturnStatus WaitForIQDataReady(uint32_t timeoutMsec, bool* ready);
/* iqData receives interleaved I, Q float pairs: room for reqLength pairs; outLength of them
   are written, nothing beyond. Samples are in volts at the RF input, peak, into 50 ohms: a
   tone's magnitude sqrt(I*I + Q*Q) is its peak voltage, so its power is
   10 log10(|s|^2 / (2 x 50) x 1000) dBm. Before any run, and until the record is ready
   (IQBLK_WaitForIQDataReady), 303 at once with nothing written and outLength 0, whatever
   reqLength; also 303 while another thread is inside an IQ block reader (see
   IQBLK_WaitForIQDataReady): ask again. The other forms answer the same codes
   (IQBLK_GetIQDataCplx and IQBLK_GetIQDataDeinterleaved leave outLength as it was).
   A swept IQ step (UseAutoStepping) reads the same way: at most its record's samples. */
KVX_API_EXPORT ReturnStatus IQBLK_GetIQData(float* iqData, int* outLength, int reqLength);
/* The samples of IQBLK_GetIQData, bit for bit: I into iData, Q into qData, each with room
   for reqLength; outLength only on success. */
KVX_API_EXPORT ReturnStatus IQBLK_GetIQDataDeinterleaved(float* iData, float* qData, int* outLength, int reqLength);
KVX_API_EXPORT ReturnStatus IQBLK_FinishedIQData(void);
/* IQ-over-block streaming: while enabled, each free-running record (DEVICE_Run) is gathered
   from the IQ stream at the stream's sample rate for the IQ bandwidth, instead of from the
   raw frames; a triggered record still uses the frames. IQSTREAM_ settings (output, read
   size, length) are set by each such record. */
KVX_API_EXPORT ReturnStatus IQBLK_IQStreamEnable(bool enable);

/* ---- Trigger: source, transition, IF power level, position, force and time ---- */
/* Trigger sources. */
#define TRIGSRC_EXTERNAL 0
#define TRIGSRC_IFPOWER 1
#define TRIGSRC_TIME 2
/* Trigger transitions. */
#define TRIGTRANS_LH 1
#define TRIGTRANS_HL 2
#define TRIGTRANS_EITHER 3
/* Range: TRIGSRC_EXTERNAL, TRIGSRC_IFPOWER or TRIGSRC_TIME. Not checked: any other value
   is stored, reads back as given and goes to the instrument's trigger register as it is
   (a source of no documented meaning). */
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerSource(uint32_t source);
KVX_API_EXPORT ReturnStatus SetTriggerSource(uint32_t source);
KVX_API_EXPORT ReturnStatus TRIG_GetTriggerSource(uint32_t* source);
KVX_API_EXPORT ReturnStatus GetTriggerSource(uint32_t* source);
/* Range: TRIGTRANS_LH, TRIGTRANS_HL or TRIGTRANS_EITHER. Not checked, like the source. */
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerTransition(uint32_t transition);
KVX_API_EXPORT ReturnStatus SetTriggerTransition(uint32_t transition);
KVX_API_EXPORT ReturnStatus TRIG_GetTriggerTransition(uint32_t* transition);
KVX_API_EXPORT ReturnStatus GetTriggerTransition(uint32_t* transition);
/* dBm, any value (no range check); applied when the next acquisition is prepared. Every
   DEVICE_Run writes the IF power levels, the edge and the IF power computation before its
   record is armed, also while the instrument already runs (free run, GLW, audio or a
   stream): its record is cut at the level in force. */
KVX_API_EXPORT ReturnStatus TRIG_SetIFPowerTriggerLevel(double level);
KVX_API_EXPORT ReturnStatus SetIFPowerTriggerLevel(double level);
KVX_API_EXPORT ReturnStatus TRIG_GetIFPowerTriggerLevel(double* level);
KVX_API_EXPORT ReturnStatus GetIFPowerTriggerLevel(double* level);
/* A position outside 0 to 100 is ignored (and answers 0). */
KVX_API_EXPORT ReturnStatus TRIG_GetTriggerPositionPercent(double* trigPosPercent);
KVX_API_EXPORT ReturnStatus GetTriggerPositionPercent(double* trigPosPercent);
KVX_API_EXPORT ReturnStatus TRIG_ForceTrigger(void);
KVX_API_EXPORT ReturnStatus ForceTrigger(void);
/* Start of 0 seconds: the instrument's current second, 0 ns. 302 when refused. */
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerTime(int64_t startTimeSec, uint64_t startTimeNsec, uint64_t repeatTimeNsec);
/* Any output may be NULL. */
KVX_API_EXPORT ReturnStatus TRIG_GetTriggerTime(int64_t* startTimeSec, uint64_t* startTimeNsec,
                                                uint64_t* repeatTimeNsec);
KVX_API_EXPORT ReturnStatus TRIG_SetTriggerEachStitch(void);

/* ---- Run control and IQ block: rates, record limits, header, samples, events ---- */
/* Header of the last IQ block. Time stamps count ADC samples (112 MHz). */
typedef struct IQBLK_HEADER {
    double centerFrequency;
    double iqBandwidth;
    uint16_t statusWord; /* OR of the status words of the block's frames */
    /* The instant of the record's first IQ sample, the sample0Timestamp of
       IQBLK_GetIQAcqInfo (the trigger's stamp less the samples before it, in ADC periods);
       a trace's time stamp likewise. */
    uint64_t firstSampleTimestamp;
    uint32_t firstFrameCounter;
    /* The indices count ADC periods from firstSampleTimestamp: firstSampleTimestamp plus an
       index is that event's time stamp (0: none, or before the first sample; 65535: that
       far or beyond). triggerIndex: the trigger the record is placed by, the triggerTimestamp
       of IQBLK_GetIQAcqInfo (free running, the trigger position in the record; a
       free-running swept IQ step has none). event8Index: the second trigger event (status
       bit 8) in the trigger's frame. event6Index: the record's first event of the
       instrument's own trigger (external input or IF power), the stamp
       DEVEVENT_IFPOWER_TRIGGER reports for it. Swept IQ steps' headers likewise. */
    uint16_t triggerIndex;
    uint16_t event8Index;
    uint16_t event6Index;
} IQBLK_HEADER;
/* Acquisition status bits of IQBLK_ACQINFO. */
#define IQBLK_STATUS_INPUT_OVERRANGE (1u << 0)
#define IQBLK_STATUS_FREQREF_UNLOCKED (1u << 1)
#define IQBLK_STATUS_ACQ_SYS_ERROR (1u << 2)
#define IQBLK_STATUS_DATA_XFER_ERROR (1u << 3)
typedef struct IQBLK_ACQINFO {
    uint64_t sample0Timestamp;
    uint64_t triggerSampleIndex; /* in the IQ record */
    uint64_t triggerTimestamp;
    uint32_t acqStatus;
} IQBLK_ACQINFO;
/* The rate of the IQ bandwidth IQBLK_GetIQBandwidth reads, which the next record comes at
   (also right after a spectrum trace, before the next run sets the client's bandwidth again). */
KVX_API_EXPORT ReturnStatus IQBLK_GetIQSampleRate(double* iqSampleRate);
KVX_API_EXPORT ReturnStatus GetIQSampleRate(double* iqSampleRate);
/* Longest record of the maximum record time at the current IQ sample rate. */
KVX_API_EXPORT ReturnStatus IQBLK_GetMaxIQRecordLength(uint32_t* maxSamples);
KVX_API_EXPORT ReturnStatus GetMaxAcquisitionSamples(uint32_t* maxSamples);
/* Process-wide, no connection needed: 1.0 to 9.0 s (2.25 s at load); outside, the nearest
   limit is stored and 302 answered. A connection sizes its block buffer by the time in
   force when it connects: after a longer time is set, DEVICE_Run answers 302 for a record
   beyond that buffer until the next connect. */
KVX_API_EXPORT ReturnStatus IQBLK_SetIQRecordMaximumTimeLength(double seconds);
KVX_API_EXPORT ReturnStatus IQBLK_GetIQRecordMaximumTimeLength(double* seconds);
/* The IQ bandwidth as given (no clamping). */
KVX_API_EXPORT ReturnStatus SetIQBandwidth(double iqBandwidth);
/* centerFrequency and iqBandwidth are the present settings: changed after the run, they
   are the new values while the samples stay the run's (IQBLK_GetIQSampleRate likewise
   gives the new bandwidth's rate). */
KVX_API_EXPORT ReturnStatus GetIQHeader(IQBLK_HEADER* header);
KVX_API_EXPORT ReturnStatus IQBLK_GetIQAcqInfo(IQBLK_ACQINFO* acqInfo);
KVX_API_EXPORT ReturnStatus GetIQAcqInfo(IQBLK_ACQINFO* acqInfo);
/* As IQBLK_GetIQData; count and samples only on success. */
KVX_API_EXPORT ReturnStatus IQBLK_GetIQDataCplx(float* iqData, int* outLength, int reqLength);
/* Older forms: start must be 0 (else 302); 302 when fewer than length samples came. */
KVX_API_EXPORT ReturnStatus GetIQData(float* iqData, int startIndex, int length);
KVX_API_EXPORT ReturnStatus GetIQDataDeinterleaved(float* iData, float* qData, int startIndex, int length);
KVX_API_EXPORT ReturnStatus GetIQDataCplx(float* iqData, int startIndex, int length);
/* Events, each with the time stamp of its last occurrence (ADC samples):
   DEVEVENT_OVERRANGE: an ADC overrange in the last block of frames received (each block
   replaces it).
   DEVEVENT_TRIGGER: the trigger records are cut at: a time trigger (TRIGSRC_TIME), a forced
   trigger (TRIG_ForceTrigger), and, in triggered mode (TRIG_SetTriggerMode(1)), the
   trigger the instrument detects.
   DEVEVENT_IFPOWER_TRIGGER: a trigger the instrument detects, at its external trigger input
   or, with TRIGSRC_IFPOWER, where the IF power crosses TRIG_SetIFPowerTriggerLevel on the
   edge TRIG_SetTriggerTransition selects; in either trigger mode. An IF power trigger in
   triggered mode thus raises both events.
   DEVEVENT_TIME_TRIGGER: never occurs; time triggers report as DEVEVENT_TRIGGER.
   The trigger events tell whether one occurred since the last query of that event. */
#define DEVEVENT_OVERRANGE 0
#define DEVEVENT_TRIGGER 1
#define DEVEVENT_IFPOWER_TRIGGER 2
#define DEVEVENT_TIME_TRIGGER 3
KVX_API_EXPORT ReturnStatus DEVICE_GetEventStatus(uint32_t eventID, bool* eventOccurred, uint64_t* eventTimestamp);
/* Called on the data thread after each block of frames; NULL table clears it. */
typedef bool (*DEVICE_DataTransferCallback)(void);
typedef struct DataTransferEventCallbacks {
    DEVICE_DataTransferCallback onDataTransfer;
} DataTransferEventCallbacks;
KVX_API_EXPORT ReturnStatus SetDataTransferEventCallbacks(const DataTransferEventCallbacks* callbacks);
KVX_API_EXPORT ReturnStatus ClearDataTransferEventCallbacks(void);

/* ---- IQ stream: continuous complex baseband to the client ----
   IQSTREAM_Start streams at the bandwidth of IQSTREAM_SetAcqBandwidth (9,765.625 Hz to
   40 MHz; sample rates 112 MHz / 2^k, 56 MS/s down to 13,671.875 S/s) while the instrument
   runs (DEVICE_Run). That bandwidth is the IQ block's, the client's: a spectrum trace's
   own steps do not change it, and IQSTREAM_Start after a trace puts the client's centre,
   bandwidth and record length back, as the next IQ block run does; stopped, the stream
   answers (IQSTREAM_GetAcqParameters) what it will start with. Reads deliver whole
   processing blocks: IQSTREAM_SetIQDataBufferSize sets the samples of one read (rounded
   to the block unit); IQSTREAM_GetIQData returns 0 samples until that many are there.
   Settings changed while streaming (bandwidth, output configuration, equaliser switch)
   take effect at the next start. File destinations (1, 2, 3, 11, 12) write the stream to
   disk from the next IQSTREAM_Start: .wiq (integer types only), .siq, .siqh + .siqd, Midas
   .cdif, or .cdif + .det, named directory/base + suffix + extension.
   In replay the stream needs a running replay as well (DEVICE_Run, or the run of an IQ
   block). Without real-time emulation and skip time, the file's frames come as fast as the
   stream takes them; a stream started while IQ blocks run (no DEVICE_Stop between) takes
   the frames from then on, and a block not read yet stays for its reader. */
#define IQSOD_CLIENT 0
#define IQSOD_FILE_WIQ 1
#define IQSOD_FILE_SIQ 2
#define IQSOD_FILE_SIQ_SPLIT 3
#define IQSOD_FILE_MIDAS 11
#define IQSOD_FILE_MIDAS_DET 12
#define IQSODT_SINGLE 0 /* complex float in volts (peak, into 50 ohms: see IQBLK_GetIQData) */
#define IQSODT_INT32 1 /* complex 32-bit integers; times scaleFactor gives volts */
#define IQSODT_INT16 2 /* complex 16-bit integers; times scaleFactor gives volts */
#define IQSODT_SINGLE_SCALE_INT32 3 /* complex float on the 32-bit integer scale */
/* Acquisition status bits of a read (bits 16 to 31 repeat them as sticky bits since the
   start or the last IQSTREAM_ClearAcqStatus). */
#define IQSTRM_STATUS_OVERRANGE (1u << 0)
#define IQSTRM_STATUS_XFER_DISCONTINUITY (1u << 1)
#define IQSTRM_STATUS_IBUFF75PCT (1u << 2)
#define IQSTRM_STATUS_IBUFFOVFLOW (1u << 3)
#define IQSTRM_STATUS_OBUFF75PCT (1u << 4)
#define IQSTRM_STATUS_OBUFFOVFLOW (1u << 5)
#define IQSTRM_STATUS_DISCONTINUITY_START (1u << 13)
#define IQSTRM_STATUS_DISCONTINUITY_WITHIN (1u << 14)
#define IQSTRM_STATUS_FRAME_BIT5 (1u << 15)
#define IQSTRM_STATUS_STICKY_SHIFT 16
#define IQSTRM_MAXTRIGGERS 100
/* What one read delivered (40 bytes). triggerIndices points into the library and is
   valid until the next read; indices count output samples from the read's first. */
typedef struct IQSTREAM_CLIENTINFO {
    uint64_t timestamp; /* 112 MHz ticks of the first sample */
    int32_t triggerCount;
    int32_t* triggerIndices;
    double scaleFactor; /* sample x scaleFactor = volts */
    uint32_t acqStatus;
} IQSTREAM_CLIENTINFO;
/* Worker loads (% of the block time) and peak ring fills; IQSTREAM_GetAcqInfo(1, &p)
   stores the address of the library's record in the 64-bit word p (0 for other indices). */
typedef struct IQSTREAM_ACQINFO {
    double loadAvg[4]; /* Stage1, Stage2I, Stage2Q, Mix2&EQ */
    double loadMax[4];
    double inFifoMax;
    double outFifoMax;
    int32_t outWriteTries;
    int32_t outWriteFailures;
    int32_t overrangeBlocks;
} IQSTREAM_ACQINFO;
KVX_API_EXPORT ReturnStatus IQSTREAM_GetEnable(bool* enabled); /* second name: IQSTREAM_GetEnabled */
KVX_API_EXPORT ReturnStatus IQSTREAM_GetEnabled(bool* enabled);
/* Returns once the stream's workers run: milliseconds to some tens of milliseconds (the
   filters are designed, the rings allocated and a file opened). Samples come while the
   instrument runs (DEVICE_Run). 1302 when a file cannot be opened; nothing runs then. */
KVX_API_EXPORT ReturnStatus IQSTREAM_Start(void);
KVX_API_EXPORT ReturnStatus IQSTREAM_Stop(void);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetMaxAcqBandwidth(double* maxBandwidthHz);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetMinAcqBandwidth(double* minBandwidthHz);
/* Below the minimum: the minimum, 0; above the maximum: the maximum, 1303. Also the IQ
   block bandwidth. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetAcqBandwidth(double bandwidthHz);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetAcqParameters(double* bandwidthHz, double* sampleRateSps);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetEnableEQ(bool enable);
/* Complex float pairs owned by the library, valid until the next call; NULL and 0 when
   there is no equaliser. */
KVX_API_EXPORT ReturnStatus IQSTREAM_GetEQCoefficients(uint32_t* length, float** coefficients);
/* With the stream's equaliser switched off: filters the caller's complex samples in place
   (flush clears the filter history first) and gives its delay in samples; switched on:
   leaves them unchanged, delay 0. */
KVX_API_EXPORT ReturnStatus IQSTREAM_ApplyEQ_ExternalData(uint32_t count, float* iqData, bool flush, double* delay);
/* 1301: a .wiq file cannot hold float samples. 302: a destination or a data type not
   defined above; an undefined destination selects the client, an undefined data type
   leaves none selected (client reads deliver IQSODT_SINGLE, files hold no samples), so
   set the configuration again before IQSTREAM_Start. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetOutputConfiguration(uint32_t destination, uint32_t dataType);
/* Samples of one read, in units of the bandwidth's block: 65,536 samples at sample rates
   of 7 MS/s and more (decimation 16 or less), else 1,048,576 / decimation (128 at the
   narrowest bandwidth; decimation = 112 MHz / IQSTREAM_GetAcqParameters' rate). Range: 1
   to 8 units; 0 gives the default of two units, values below one unit one unit, values
   above eight units (up to UINT32_MAX) eight units, the rest is rounded down to whole
   units; always 0. IQSTREAM_GetIQDataBufferSize reads what is in force.
   The read size changes only by IQSTREAM_SetIQDataBufferSize and IQSTREAM_SetAcqBandwidth
   (back to the new bandwidth's default, two units), and by IQ block streaming, which takes
   the stream over; bandwidths that runs and measurements set up leave it alone. No read
   delivers more. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetIQDataBufferSize(uint32_t samples);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetIQDataBufferSize(uint32_t* samples);
/* Disabling while streaming also empties every buffer. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetEnableProcessing(bool enable);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetEnableProcessing(bool* enabled);
KVX_API_EXPORT ReturnStatus IQSTREAM_ClearAllBuffers(void);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetEnableOutput(bool enable);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetEnableOutput(bool* enabled);
KVX_API_EXPORT ReturnStatus IQSTREAM_ClearOutputBuffer(void);
/* The stream stops itself after this much output: a positive length applies to the next
   start only, a negative one to every start; 0 for neither. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetClientOutputLength(int32_t milliseconds);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetClientOutputSamples(uint64_t samples);
/* Process-wide ring lengths in seconds (input 0.25, output 0.5 by default; 0.1 to 10,
   302 when clamped; negative restores the default). No connection needed. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetInputBufferTimeLength(double seconds);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetInputBufferTimeLength(double* seconds);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetOutputBufferTimeLength(double seconds);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetOutputBufferTimeLength(double* seconds);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetProcessingReady(bool* ready);
/* 1304 when not streaming; the disconnect code when the instrument went away. */
KVX_API_EXPORT ReturnStatus IQSTREAM_WaitForIQDataReady(uint32_t timeoutMsec, bool* ready);
/* iqData holds IQSTREAM_GetIQDataBufferSize samples of the configured type; info may be
   NULL. */
KVX_API_EXPORT ReturnStatus IQSTREAM_GetIQData(void* iqData, int32_t* iqLength, IQSTREAM_CLIENTINFO* info);
/* ---- IQ stream files ---- */
/* The path and base of the file names (UTF-8, or wide text): at most 500 characters in the
   narrow form, 1,000 in the wide one. A longer base answers 302 and changes nothing (the
   files go where they went). The default is "iqstream" in the working directory. The
   layout of the files is in the README (IQ stream files). */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameBaseW(const wchar_t* filenameBaseW);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameBase(const char* filenameBase);
/* Below -1: no suffix; -1: "-YYYY.MM.DD.hh.mm.ss.mmm" (local time of the start); 0 or
   more: "-nnnnn", counting up from the value with every stream. */
#define IQSSDFN_SUFFIX_NONE (-2)
#define IQSSDFN_SUFFIX_TIMESTAMP (-1)
#define IQSSDFN_SUFFIX_INCRINDEX_MIN 0
KVX_API_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameSuffix(int32_t suffixCtl);
/* Length of each file in milliseconds (10 by default; 0 or less: until IQSTREAM_Stop). The
   stream stops itself when the file is complete. */
KVX_API_EXPORT ReturnStatus IQSTREAM_SetDiskFileLength(int32_t msec);
/* Called with true when writing starts and with false when it ends (on the writer thread). */
typedef void (*IQSTREAM_FileWriteStatusCallback)(bool writing);
KVX_API_EXPORT ReturnStatus IQSTREAM_SetDiskFileWriteStatusCallback(IQSTREAM_FileWriteStatusCallback callback);
/* complete: writing has ended; writing: samples are being, or were, written (false while a
   triggered stream waits for its trigger). Either may be NULL. Both are false before the
   first file stream. A finished file (its length reached, IQSTREAM_Stop, or a write error)
   reads complete and writing together. A start that failed reads complete with writing
   false: a wait for the end of a file must first see IQSTREAM_Start answer 0. */
KVX_API_EXPORT ReturnStatus IQSTREAM_GetDiskFileWriteStatus(bool* isComplete, bool* isWriting);
/* What the files of the last stream hold. filenames points at two names owned by the
   library (data file, header file; the same for a single file), valid while connected.
   acqStatus: the IQSTRM_STATUS_ bits of the last block written (bits 16 to 31 sticky since
   the start), as a read's. */
typedef struct IQSTREAM_File_Info {
    uint64_t numberSamples;
    uint64_t sample0Timestamp;
    uint64_t triggerSampleIndex;
    uint64_t triggerTimestamp;
    uint32_t acqStatus;
    wchar_t** filenames;
} IQSTREAM_File_Info;
KVX_API_EXPORT ReturnStatus IQSTREAM_GetFileInfo(IQSTREAM_File_Info* fileinfo);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetDiskFileInfo(IQSTREAM_File_Info* fileinfo);

/* These need a connection object but no connection check. */
KVX_API_EXPORT void IQSTREAM_ClearAcqStatus(void);
KVX_API_EXPORT ReturnStatus IQSTREAM_GetAcqInfo(uint32_t index, uint64_t* acqInfo);
/* Worker pause: > 0 milliseconds, 0 yield, otherwise none (enable: 1 ms or none). */
KVX_API_EXPORT void IQSTREAM_SetThreadSleepControl(uint32_t value);
KVX_API_EXPORT void IQSTREAM_SetThreadSleepEnable(bool enable);
/* The first output block of each stream is not written to the file (true by default). */
KVX_API_EXPORT void IQSTREAM_SetFileWriteFirstBlockSkip(bool skip);

/* ---- IF stream: the raw ADC samples (112 MS/s, 16-bit, real) to disk or to the client ----
   IFSTREAM_SetOutputConfiguration selects the output: 0 client reads (IFSTREAM_GetIFData,
   IFSTREAM_GetIFFrames), or files: 1 native framed (.q7f: a 16,384-byte header, then whole
   16,384-byte frames), 3 native split (.q7a samples, .q7h header), 11 Midas BLUE (.cdif),
   12 Midas BLUE split (.det samples, .cdif header). Files are named directory + base +
   suffix + extension: suffix -2 none, -1 (default) the start time "-YYYY.MM.DD.hh.mm.ss.mmm",
   0 or more a five-digit counter that runs on across runs. Each file holds at least one
   chunk of 32 frames and ends at the file length (0: no limit); a run ends after the file
   count (10 by default). A change of settings while a file is open splits it: the file
   goes on under the new settings' header in the same name with "_1" ("_2", ...) before the
   extension; its pieces hold the file length between them and count as one file, and in
   trigger mode the continuation needs no new trigger. A base name containing "nullfile" creates the files but writes
   nothing. Streaming needs an instrument (3105 in simulation and replay) that runs
   (DEVICE_Run); settings answer 1202 while streaming. The naming settings return to their
   defaults at the next connection. */
#define IFSOD_CLIENT 0
#define IFSOD_FILE_FRAMED 1
#define IFSOD_FILE_SPLIT 3
#define IFSOD_FILE_MIDAS 11
#define IFSOD_FILE_MIDAS_DET 12
#define IFSTREAM_SUFFIX_COUNTER_MIN 0
#define IFSTREAM_SUFFIX_TIMESTAMP (-1)
#define IFSTREAM_SUFFIX_NONE (-2)
/* acqStatus bits of a client block (0 when clean). */
#define IFSTRM_STATUS_OVERRANGE 0x1u
#define IFSTRM_STATUS_XFER_DISCONTINUITY 0x2u /* with one of the next three */
#define IFSTRM_STATUS_TIMESTAMP_GAP 0x100u
#define IFSTRM_STATUS_FRAMECOUNT_GAP 0x200u
#define IFSTRM_STATUS_FRAME_BIT5 0x400u
#define IFSTRM_MAXTRIGGERS 32
/* What one client block read delivered. triggerIndices points into the library (valid
   until the next read); each is a sample index within the block. */
typedef struct IFStreamDataInfo {
    uint64_t timestamp; /* 112 MHz ticks of the block's first sample */
    int32_t triggerCount; /* 0 to IFSTRM_MAXTRIGGERS */
    int32_t* triggerIndices;
    uint32_t acqStatus;
} IFStreamDataInfo;
/* Called with true when the first data of a run is stored and with false when the run ends. */
typedef void (*IFSTREAM_StateChangeCallback)(bool streaming);
KVX_API_EXPORT ReturnStatus IFSTREAM_SetEnable(bool enable); /* second name: SetStreamADCToDiskEnabled */
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskEnabled(bool enable);
KVX_API_EXPORT ReturnStatus IFSTREAM_GetActiveStatus(bool* active); /* second name: GetStreamADCToDiskActive */
KVX_API_EXPORT ReturnStatus GetStreamADCToDiskActive(bool* active);
/* 1 selects output 1, any other value output 3. */
KVX_API_EXPORT ReturnStatus IFSTREAM_SetDiskFileMode(int32_t mode); /* second name: SetStreamADCToDiskMode */
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskMode(int32_t mode);
/* 302 for an unknown configuration (client output is selected). */
KVX_API_EXPORT ReturnStatus IFSTREAM_SetOutputConfiguration(uint32_t configuration);
KVX_API_EXPORT ReturnStatus IFSTREAM_SetDiskFilePath(const char* path); /* second name: SetStreamADCToDiskPath */
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskPath(const char* path);
KVX_API_EXPORT ReturnStatus
IFSTREAM_SetDiskFilenameBase(const char* base); /* second name: SetStreamADCToDiskFilenameBase */
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskFilenameBase(const char* base);
KVX_API_EXPORT ReturnStatus IFSTREAM_SetDiskFilenameSuffix(int32_t suffixMode);
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskFilenameSuffix(int32_t suffixMode);
/* Files per run, 1 to UINT32_MAX (10 by default); with 0 a file output's IFSTREAM_SetEnable
   answers 1201 (no file may be opened). */
KVX_API_EXPORT ReturnStatus IFSTREAM_SetDiskFileCount(uint32_t count);
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskMaxFileCount(uint32_t count);
KVX_API_EXPORT ReturnStatus
IFSTREAM_SetDiskFileLength(uint32_t milliseconds); /* second name: SetStreamADCToDiskMaxTime */
KVX_API_EXPORT ReturnStatus SetStreamADCToDiskMaxTime(uint32_t milliseconds);
KVX_API_EXPORT ReturnStatus RegisterStreamADCStateChangeCallback(IFSTREAM_StateChangeCallback callback);
/* Bytes (261,696) and samples (130,848) of one client block; either may be NULL. */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetIFDataBufferSize(uint32_t* bufferSize, uint32_t* numSamples);
/* One block: 16 frames (130,848 samples), or fewer whole frames (8,178 samples each) where
   the settings change, for a read never holds the samples of two settings: it ends at the
   change and the next read begins with the new settings' frames. After a read,
   IFSTREAM_GetScalingParameters gives that read's scale, even once the settings have
   changed again. 1212 when not streaming to the client, 1211 when no block came within
   100 ms. */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetIFData(int16_t* data, uint32_t* numSamples, IFStreamDataInfo* info);
/* 16 whole frames (footers included; fewer where the settings change, as above) in the
   library's buffer, valid until the next read. */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetIFFrames(uint8_t** data, uint32_t* numBytes, uint32_t* numFrames);
/* ifFrequencyHz: where the centre lies in the digitised band for the frames the next IF
   stream delivers, the value GetCenterFrequencyAtSampledIF gives (also right after a
   stepped trace; in replay the recorded IF). */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetAcqParameters(double* bandwidthHz, double* sampleRateSps,
                                                      double* ifFrequencyHz);
/* scaleFactor: volts of one ADC count; scaleFreq: the frequency it holds at. While a
   client run streams, the scale is that of the last read's samples (before the run's
   first read, of the frames the instrument now sends); while a file run streams, of the
   current file's samples. After a stop (IFSTREAM_SetEnable(false), or a file run that
   ended by itself) it is the scale of the last samples the run delivered: the last
   client read's, or the newest file holding samples (as its header states), until the
   next IFSTREAM_SetEnable(true); a run that delivered nothing leaves the scale of the
   frames the instrument now sends. */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetScalingParameters(double* scaleFactor, double* scaleFreq);
/* The channel response the files record (arrays owned by the library, valid until the
   next call); 303 without an enabled channel correction. */
KVX_API_EXPORT ReturnStatus IFSTREAM_GetEQParameters(uint32_t* numPoints, float** freq, float** ampl, float** phase);

/* ---- Identity and versions (text buffers of DEVINFO_MAX_STRLEN bytes) ---- */
KVX_API_EXPORT ReturnStatus DEVICE_GetAPIVersion(char* apiVersion); /* second name: GetAPIVersion */
KVX_API_EXPORT ReturnStatus GetAPIVersion(char* apiVersion);
KVX_API_EXPORT ReturnStatus GetFirmwareVersion(char* fwVersion);
KVX_API_EXPORT ReturnStatus DEVICE_GetFWVersion(char* fwVersion);
KVX_API_EXPORT ReturnStatus GetFPGAVersion(char* fpgaVersion);
KVX_API_EXPORT ReturnStatus DEVICE_GetFPGAVersion(char* fpgaVersion);
KVX_API_EXPORT ReturnStatus GetHWVersion(char* hwVersion);
KVX_API_EXPORT ReturnStatus DEVICE_GetHWVersion(char* hwVersion);
KVX_API_EXPORT ReturnStatus GetDeviceSerialNumber(char* serialNum);
KVX_API_EXPORT ReturnStatus DEVICE_GetSerialNumber(char* serialNum);
KVX_API_EXPORT ReturnStatus DEVICE_GetNomenclature(char* nomenclature);
KVX_API_EXPORT ReturnStatus GetDeviceNomenclature(char* nomenclature);
/* Degrees Celsius; -999.9 without a connection. */
KVX_API_EXPORT double GetDeviceTemperature(void);
KVX_API_EXPORT ReturnStatus DEVICE_GetOverTemperatureStatus(bool* overTemperature);
/* Process-wide: whether DEVICE_Connect runs the power-on self test (see EST_RunPOST); a
   connect with it takes that much longer. */
KVX_API_EXPORT ReturnStatus DEVICE_POST_SetEnable(bool enable);
KVX_API_EXPORT ReturnStatus DEVICE_POST_GetEnable(bool* enabled);

/* ---- Calibration-constant files ----
   Neither needs a connection check, but both need a connection object (101 without one)
   and the instrument's calibration object (302 without one: simulation). */
/* Entries GetCalibConstantFilesVersion may write: names and texts each need this many
   buffers, of CALIB_CONSTANT_FILE_NAME_LEN and CALIB_CONSTANT_FILE_VERSION_LEN characters
   (terminator included): 7 for the 300 family, up to 19 for the 500/600 family. */
#define CALIB_CONSTANT_FILES_MAX_ENTRIES 19
#define CALIB_CONSTANT_FILE_NAME_LEN 200
#define CALIB_CONSTANT_FILE_VERSION_LEN 100
/* Characters, terminator included, that hold the whole GetCalibConstantFilesErrorString text
   of either family (the 500/600 family's longest). */
#define CALIB_CONSTANT_FILES_ERROR_STRING_LEN 839
/* For each calibration constant the instrument expects, its description and its stored
   version: the version number, "-1" when none is stored, or for a newer one than this
   library reads the number followed by " (INVALID, EXPECTED <= n)". The 500/600 family
   reads "MISSING" for a table not stored, the stored version followed by
   " (INVALID, EXPECTED <= n)" for one stored but not accepted, and for its converter
   amplitude tables "0" or "MISSING". Its IF VGA and IF attenuator entries hold what an
   alignment measures, not a stored table: "-1" once an alignment or its cache filled
   them, "MISSING" before. Texts are cut to their buffers and always
   terminated. 302 for a null argument. */
KVX_API_EXPORT ReturnStatus GetCalibConstantFilesVersion(char** names, char** texts, int32_t* count);
/* The descriptions of the expected constants that are missing or invalid, one a line;
   empty when all are in use and for a replayed file. Cut to size (terminator included);
   302 for a null buffer or a size below 1. */
KVX_API_EXPORT ReturnStatus GetCalibConstantFilesErrorString(char* text, int32_t size);

/* ---- Shared log masks (no result; 0 when the shared log cannot be had) ---- */
KVX_API_EXPORT void SetCurrentLogMask(uint64_t mask);
KVX_API_EXPORT uint64_t GetCurrentLogMask(void);
KVX_API_EXPORT void SetCurrentOptionMask(uint64_t mask);
KVX_API_EXPORT uint64_t GetCurrentOptionMask(void);
/* The option bits are in kvx_options.h (included above). */

/* ---- Spectrum traces ----
   Up to three traces over a span centred on the centre frequency. A span wider than one
   acquisition is measured in several steps, taken by one sweep that SPECTRUM_AcquireTrace
   starts and the trace's last step ends (the instrument steps by itself where it can):
   every step is taken after that call, as a trace of one step is (its record is an IQ
   block's, see DEVICE_Run). With SetSweptIQMode(1) the sweep runs on between
   traces instead, so a trace may hold steps taken before its SPECTRUM_AcquireTrace.
   Enable the measurement, then SPECTRUM_AcquireTrace, SPECTRUM_WaitForTraceReady and
   SPECTRUM_GetTrace. */
/* Windows. Another value is kept (SPECTRUM_GetSettings reads it back) and measures as
   SPECTRUM_WINDOW_TRIANGULAR. */
#define SPECTRUM_WINDOW_TRIANGULAR 0
#define SPECTRUM_WINDOW_BLACKMAN 1
#define SPECTRUM_WINDOW_HANN 2
#define SPECTRUM_WINDOW_RECTANGULAR 3
#define SPECTRUM_WINDOW_FLATTOP 4
#define SPECTRUM_WINDOW_BLACKMAN_HARRIS 5
/* Vertical units of the trace points; watts, volts (RMS) and amperes (RMS) into 50 ohms.
   SPECTRUM_SetSettings answers 302 for another value. */
#define SPECTRUM_UNIT_DBM 0
#define SPECTRUM_UNIT_WATT 1
#define SPECTRUM_UNIT_VOLT 2
#define SPECTRUM_UNIT_AMP 3
#define SPECTRUM_UNIT_DBMV 4
/* Detectors (over the FFT bins of each trace point). Another value is kept
   (SPECTRUM_GetTraceType reads it back) and measures as SPECTRUM_DETECTOR_PEAK. */
#define SPECTRUM_DETECTOR_PEAK 0
#define SPECTRUM_DETECTOR_AVERAGE 1
#define SPECTRUM_DETECTOR_SAMPLE 2
#define SPECTRUM_DETECTOR_NEGATIVE_PEAK 3
/* Traces are numbered 0 to 2; other numbers answer 302. */
#define SPECTRUM_TRACE_COUNT 3

/* 96 bytes. SPECTRUM_SetSettings reads the first seven fields; the actual values are
   what SPECTRUM_GetSettings reports for the present settings and centre frequency. */
typedef struct Spectrum_Settings {
    double span; /* Hz */
    double rbw; /* resolution bandwidth, Hz */
    bool enableVBW;
    double vbw; /* video bandwidth, Hz */
    int32_t traceLength; /* odd, points */
    int32_t window; /* SPECTRUM_WINDOW_ */
    int32_t verticalUnit; /* SPECTRUM_UNIT_ */
    double actualStartFreq;
    double actualStopFreq;
    double actualFreqStepSize;
    double actualRBW;
    double actualVBW;
    uint32_t actualNumIQSamples; /* IQ samples of the first step */
} Spectrum_Settings;

typedef struct Spectrum_Limits {
    double maxSpan;
    double minSpan;
    double maxRBW;
    double minRBW;
    double maxVBW;
    double minVBW;
    int32_t maxTraceLength;
    int32_t minTraceLength;
} Spectrum_Limits;

typedef struct Spectrum_TraceInfo {
    uint64_t timestamp; /* of the first IQ sample of the first step; later for every trace */
    uint16_t acqDataStatus; /* OR of every step's status word; bit 5: a step's frames are missing */
} Spectrum_TraceInfo;

KVX_API_EXPORT ReturnStatus SPECTRUM_SetEnable(bool enable);
KVX_API_EXPORT ReturnStatus SPECTRUM_GetEnable(bool* enable);
/* Default settings and trace types. */
KVX_API_EXPORT ReturnStatus SPECTRUM_SetDefault(void);
/* 302 span, RBW or (enabled) VBW outside the limits, or a vertical unit not defined
   above; 1101 trace length outside the limits or even; 1103 RBW above the span; 1104 span
   leaves the frequency range. On any of them the settings stay as they were. */
KVX_API_EXPORT ReturnStatus SPECTRUM_SetSettings(Spectrum_Settings settings);
KVX_API_EXPORT ReturnStatus SPECTRUM_GetSettings(Spectrum_Settings* settings);
KVX_API_EXPORT ReturnStatus SPECTRUM_SetTraceType(int32_t trace, bool enable, uint32_t detector);
KVX_API_EXPORT ReturnStatus SPECTRUM_GetTraceType(int32_t trace, bool* enable, uint32_t* detector);
KVX_API_EXPORT ReturnStatus SPECTRUM_GetLimits(Spectrum_Limits* limits);
/* Plans the trace and returns once its acquisition is started (milliseconds); the trace
   is measured on a worker, one IQ block per step of the span, and SPECTRUM_WaitForTraceReady
   waits for it: tens of milliseconds for one step at a wide RBW, up to seconds for many
   steps or a narrow RBW (a long record per step). A trace under way, at whatever step,
   starts over with the settings now in force: the trace SPECTRUM_WaitForTraceReady then
   reports ready is this call's, never the one before. With the measurement disabled, the
   same as DEVICE_Run. A span of several steps whose bandwidth the instrument's channel
   correction cannot correct (its IF response too narrow) answers 3008 here and nothing is
   acquired; a trace of one such step answers it from SPECTRUM_WaitForTraceReady. */
KVX_API_EXPORT ReturnStatus SPECTRUM_AcquireTrace(void);
/* 1102 (ready false) while the measurement is disabled. 303 (ready false) when a step of
   the span got no frames of its own tuning. 3001 (ready false) when a step's IQ block did
   not come within 10 s plus four times its record time; the instrument is then stopped, and
   the next trace starts a new run. A trace ended by a status has its points NaN from the
   step where it ended on, and acqDataStatus has bit 5. The two functions are the same. */
KVX_API_EXPORT ReturnStatus SPECTRUM_WaitForTraceReady(uint32_t timeoutMsec, bool* ready);
KVX_API_EXPORT ReturnStatus SPECTRUM_WaitForDataReady(uint32_t timeoutMsec, bool* ready);
/* traceData has room for maxTracePoints floats. It answers 0 whether or not a trace is
   ready. Before any trace was measured (the measurement disabled, or enabled but never
   run) every point is 0, which in dBm reads as a 0 dBm trace. After SPECTRUM_AcquireTrace
   the points keep what they held until the worker begins the measurement, then read NaN
   until their step is measured. A disabled measurement keeps its last trace.
   SPECTRUM_WaitForTraceReady first. A trace has the length, grid, unit, trace enables and
   detectors of the settings in force at its SPECTRUM_AcquireTrace: settings and trace types
   changed while it is measured apply from the next trace on, and SPECTRUM_GetSettings then reports their grid, not the trace's.
   outTracePoints is the trace's own count (at most maxTracePoints). */
KVX_API_EXPORT ReturnStatus SPECTRUM_GetTrace(uint32_t trace, uint32_t maxTracePoints, float* traceData,
                                              uint32_t* outTracePoints);
KVX_API_EXPORT ReturnStatus SPECTRUM_GetTraceInfo(Spectrum_TraceInfo* traceInfo);

/* ---- GLW persistence spectrum and spectrogram ----
   While enabled, the library transforms the ADC samples continuously: every pass cuts one
   block of samples into windowed spectra (4-term Blackman-Harris) over the span around
   the centre frequency and folds them into a persistence bitmap (trace points by level
   rows, hit counts), up to GLW_TRACE_COUNT spectrum traces and spectrogram lines.
   Typical use: GLW_SetParameters, GLW_Configure, GLW_SetEnable(true), DEVICE_Run, then
   repeatedly GLW_WaitForDataReady, GLW_GetFrameBuffer, read, GLW_FinishFrameBuffer;
   GLW_SetEnable(false) and DEVICE_Stop at the end. Any settings change or GLW_Reset starts
   the bitmap, holds, lines and counters over. Settings out of range are clamped
   (GLW_GetSettings reports what is in force). A call that answers an error (101 without a
   connection, 302 for a null output, ...) leaves each of its other outputs at its none
   value: false, 0, a zeroed settings record, a line count of 0 with time stamp 0; only
   GLW_GetFrameBuffer leaves its record untouched. */
#define GLW_TRACE_COUNT 3
/* Trace types (GLW_SetSpectrumTraceType, GLW_SetSogramTraceType). */
#define GLW_TRACE_OFF 0 /* no trace (spectrum traces only) */
#define GLW_TRACE_NORMAL 1 /* the newest spectrum */
#define GLW_TRACE_MAX_HOLD 2 /* largest since the last reset or settings change */
#define GLW_TRACE_MIN_HOLD 3 /* smallest since then */
#define GLW_TRACE_AVERAGE 4 /* power mean of a pass's spectra */
#define GLW_TRACE_MAX 5 /* largest of a pass */
#define GLW_TRACE_MIN 6 /* smallest of a pass */

/* The settings in force. */
typedef struct GLW_Settings {
    bool enableSpectrum; /* bitmap and traces are made */
    bool enableSpectrogram; /* spectrogram lines are made */
    int32_t bitmapWidth; /* trace points across the span */
    int32_t bitmapHeight; /* level rows */
    int32_t spectraPerPass; /* spectra each pass folds into the bitmap and traces */
    float coverage; /* share of the signal's samples the bitmap and traces see (0..1);
                       spectrogram lines of a set interval see every sample */
    double actualRBW; /* resolution (noise) bandwidth, Hz */
} GLW_Settings;

/* Spectrogram settings in force. */
typedef struct GLW_SogramSettings {
    int32_t linePoints; /* points of a line, at the transform's bin spacing */
    int32_t lineCount; /* lines kept */
    double pointSpacing; /* Hz between points */
    double lineInterval; /* seconds of signal per line, as set; 0: one line per pass, of the
                            spectra the bitmap and traces take */
} GLW_SogramSettings;

/* One frame of results. The memory bitmap and traces point to stays unchanged until
   GLW_FinishFrameBuffer or the next GLW_GetFrameBuffer. Time stamps are ADC sample
   periods (112e6 per second). */
typedef struct GLW_FrameBuffer {
    uint32_t passCount; /* passes folded into this frame */
    uint64_t frameNumber; /* frames made since the last reset, this one included */
    uint64_t fftCount; /* spectra folded into this frame */
    uint64_t fftCountTotal; /* spectra since the last reset */
    uint32_t acqDataStatus; /* OR of the frame's data status words */
    uint64_t timestamp; /* first sample of the frame's newest pass */
    bool triggered; /* a pass of this frame held a trigger */
    uint32_t bitmapWidth;
    uint32_t bitmapHeight;
    uint32_t traceLength; /* points of each trace (= bitmapWidth) */
    uint32_t verticalUnit; /* SPECTRUM_UNIT_ of traces and bitmap rows */
    uint32_t backlogMicroseconds; /* signal waiting to be processed at the newest pass */
    bool spectrumValid; /* bitmap and traces are present */
    bool spectrogramValid; /* the spectrogram fields below are filled (zero otherwise) */
    /* bitmapWidth x bitmapHeight hit counts, row-major: row 0 is topLevel, the last row
       bottomLevel; older hits decay with the persistence time. Null without the spectrum. */
    const float* bitmap;
    /* GLW_TRACE_COUNT traces of traceLength values in the vertical unit; null entries for
       traces that are off. */
    const float* const* traces;
    uint32_t sogramLineCount; /* lines held, numbered 0 (oldest) to count - 1 */
    uint32_t sogramNewLines; /* of those, lines made since the previous frame buffer */
    uint32_t sogramLinePoints;
    uint32_t sogramTriggeredLines;
    uint64_t sogramFirstTimestamp; /* of the oldest held line */
    uint64_t sogramLastTimestamp; /* of the newest line */
    uint64_t sogramLinesTotal; /* lines made since the last reset */
} GLW_FrameBuffer;

/* 301 when the sample rings cannot be allocated, 3004 when the processing cannot start. */
KVX_API_EXPORT ReturnStatus GLW_SetEnable(bool enable); /* second name: SetGLWEnabled */
KVX_API_EXPORT ReturnStatus SetGLWEnabled(bool enable);
KVX_API_EXPORT ReturnStatus GLW_GetEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GetGLWEnabled(bool* enable);
KVX_API_EXPORT ReturnStatus GLW_Reset(void); /* second name: GLW_ResetGLw */
KVX_API_EXPORT ReturnStatus GLW_ResetGLw(void);
/* span (Hz, up to 40 MHz), rbw (Hz, within GLW_FindRBWRange), bitmap width (trace points,
   2 to 100,001) and height (rows, 2 to 10,001), vertical unit (SPECTRUM_UNIT_), levels of
   the bitmap's top and bottom rows in that unit, infinite persistence, persistence time
   (s; 0 keeps only the newest pass), triggeredOnly (passes without a trigger are left
   out). Defaults: 10 MHz, 100 kHz, 801, 201, dBm, 0, -100, false, 1 s, false. */
KVX_API_EXPORT ReturnStatus GLW_SetParameters(double span, double rbw, int32_t bitmapWidth, int32_t bitmapHeight,
                                              uint32_t verticalUnit, double topLevel, double bottomLevel,
                                              bool infinitePersistence, double persistenceTime, bool triggeredOnly);
/* trace 0 to GLW_TRACE_COUNT - 1, type GLW_TRACE_; 302 otherwise. Defaults: normal, max
   hold, off. */
KVX_API_EXPORT ReturnStatus GLW_SetSpectrumTraceType(int32_t trace, uint32_t traceType);
KVX_API_EXPORT ReturnStatus GLW_Configure(bool enableSpectrum, bool enableSpectrogram);
KVX_API_EXPORT ReturnStatus GLW_GetSettings(GLW_Settings* settings);
/* Resolution bandwidths a span allows (the largest at most 5 MHz); both grow with the span. */
KVX_API_EXPORT ReturnStatus GLW_FindRBWRange(double span, double* minRBW, double* maxRBW); /* also GLW_GetRBWRange */
KVX_API_EXPORT ReturnStatus GLW_GetRBWRange(double span, double* minRBW, double* maxRBW);
/* Frame buffers made and passes processed since the last reset. */
KVX_API_EXPORT ReturnStatus GLW_GetFrameInfo(uint64_t* frameCount, uint64_t* passCount);
/* lineInterval (s; 0: one line per pass), lineCount kept (1 to 10,000; 0: 1,000), and the
   lines' frequency range as offsets from the centre (Hz; both 0: the span).
   Interval 0: each pass's line combines the pass's spectraPerPass spectra, those the bitmap
   and traces take (the coverage of the signal), and is stamped at the pass's first sample.
   With an interval set, the stamp clock is cut into intervals of lineInterval (interval k
   from k x lineInterval seconds of the time stamps): a line combines every spectrum whose
   samples are stamped within its interval (by the spectrogram trace type: a tone there for
   part of the interval shows at its level in a GLW_TRACE_MAX line) and is stamped at the
   interval's start, so consecutive lines are lineInterval apart. Lines see every sample
   the instrument or the replay delivers; where samples are missing (the host fell behind,
   a replay starts over) an interval without samples has no line, and passes further apart
   than the interval give one line a pass. A line comes once its interval's samples have
   been processed, or the stamps step back (a looping replay's turn: a recording shorter
   than the interval gives a line a turn, or two where it spans an interval's start). */
KVX_API_EXPORT ReturnStatus GLW_SetSogramParameters(double lineInterval, double lineCount, double lowOffset,
                                                    double highOffset);
/* GLW_TRACE_NORMAL to GLW_TRACE_MIN: how a line combines its spectra; 302 otherwise. */
KVX_API_EXPORT ReturnStatus GLW_SetSogramTraceType(uint32_t traceType);
KVX_API_EXPORT ReturnStatus GLW_GetSogramSettings(GLW_SogramSettings* settings);
/* Lines of the latest frame buffer handed out (numbered 0 = oldest). */
KVX_API_EXPORT ReturnStatus GLW_GetSogramHiResLineCountLatest(int32_t* count);
KVX_API_EXPORT ReturnStatus GLW_GetSogramHiResLineTriggered(bool* triggered, int32_t line);
/* Seconds; 0 for a line no longer held. */
KVX_API_EXPORT ReturnStatus GLW_GetSogramHiResLineTimestamp(double* timestamp, int32_t line);
/* Up to pointCount values (hundredths of a dBm) from firstPoint into samples (room for
   pointCount); *count: values written. pointCount 0 or less writes nothing and reports the
   points from firstPoint to the line's end. A line no longer held gives count 0. */
KVX_API_EXPORT ReturnStatus GLW_GetSogramHiResLine(int16_t* samples, int32_t* count, int32_t line, double* timestamp,
                                                   int32_t firstPoint, int32_t pointCount);
/* 303 (frameBuffer untouched) before the first frame has been made. */
KVX_API_EXPORT ReturnStatus GLW_GetFrameBuffer(GLW_FrameBuffer* frameBuffer);
KVX_API_EXPORT ReturnStatus GLW_FinishFrameBuffer(void);
KVX_API_EXPORT ReturnStatus GLW_IsFrameBufferAvailable(bool* available);
/* Polls every 0.1 ms until a frame buffer is available or timeoutMsec passes (0 or less:
   one test). Answers the acquisition's status: after the instrument is lost its
   disconnect code, with ready false. When no pass can come it answers at once, with ready
   false, why: 3014 GLW is not enabled (GLW_SetEnable); 1102 neither the spectrum nor the
   spectrogram is configured (GLW_Configure). A frame buffer already made is still
   answered ready. */
KVX_API_EXPORT ReturnStatus GLW_WaitForDataReady(int32_t timeoutMsec,
                                                 bool* ready); /* second name: WaitForGLWDataReady */
KVX_API_EXPORT ReturnStatus WaitForGLWDataReady(int32_t timeoutMsec, bool* ready);

/* ---- Flash file systems, factory calibration flash and Strongbox ----
   area 1 selects the instrument's MFC flash, every other value its system flash; the
   FactoryCal forms always work on the system flash. Disk paths are wide texts (converted
   to UTF-8 file names). Flash file names are at most 31 characters. These functions make
   no connection check: 101 without a connection object, 9901 on a simulated or replayed
   instrument. 3006/3007: the instrument refused its flash or run mode.
   Duration: every one blocks until the instrument has done it, and all flash work of all
   processes runs one call at a time (a call waits for another process's). Reading a file
   or the directory takes a fraction of a second (files come from a disk copy); adding or
   deleting one writes its pages and erases one subsector, about a second; a format
   (MountFlash or MountFactoryCalFlash with format true) erases the whole area in one
   instrument command: tens of seconds to a few minutes, waited for up to 250 s. No
   progress is reported; LOG_USBFLASH and LOG_FFS log each step in the shared log. */
KVX_API_EXPORT ReturnStatus GetFlashDirectory(uint32_t area, char* buffer, int size);
KVX_API_EXPORT ReturnStatus MountFlash(uint32_t area, bool format);
/* Without commit the addition is read back at once by every retrieve form of this
   connection, while the file it replaces stays on flash; it reaches flash at this
   connection's next commit (any addition or deletion with commit), and is lost at
   disconnect, at a format, or when another process commits to the same flash first. */
KVX_API_EXPORT ReturnStatus AddFlashFile(uint32_t area, const wchar_t* diskFile, const char* flashFileName,
                                         bool commit);
KVX_API_EXPORT ReturnStatus RetrieveFlashFile(uint32_t area, const wchar_t* destinationFile, const char* flashFileName);
/* path receives the disk path of the file's cached copy; capacity in wide characters.
   For an addition not yet committed, a copy of its own apart from the committed file's
   (which stays as it was), removed when the addition is committed or lost. */
KVX_API_EXPORT ReturnStatus RetrievePathToFlashFile(uint32_t area, wchar_t* path, int capacity,
                                                    const char* flashFileName);
/* A name beginning with "*" removes every file whose name contains the rest. */
KVX_API_EXPORT ReturnStatus DeleteFlashFile(uint32_t area, const char* flashFileNameOrPattern);
KVX_API_EXPORT ReturnStatus ExistFlashFile(uint32_t area, const char* flashFileName, bool* exists);
/* Factory commands; area is not used. Factory calibration of the 500/600 family's
   microwave converter: 100 packs $KVX_ROOT/temp/KVX_FactoryCal/ into an archive and stores
   it in the converter's flash (formats that area first: minutes), 101 turns the stored
   archive into five tables of the system flash (seconds), 102 stores the LO1 output power
   calibration (seconds); 200 archives the system flash into $KVX_ROOT/temp/_nightjar/
   (seconds). Each blocks until done; 100 and 101 write their progress to log.txt in that
   folder as they go. Other commands do nothing (0). */
KVX_API_EXPORT ReturnStatus TestFlash(uint32_t area, uint32_t command);
KVX_API_EXPORT ReturnStatus GetFactoryCalFlashDirectory(char* buffer, int size);
KVX_API_EXPORT ReturnStatus MountFactoryCalFlash(bool format);
KVX_API_EXPORT ReturnStatus AddFactoryCalFlashFile(const wchar_t* diskFile, const char* flashFileName, bool commit);
KVX_API_EXPORT ReturnStatus RetrieveFactoryCalFlashFile(const wchar_t* destinationFile, const char* flashFileName);
KVX_API_EXPORT ReturnStatus RetrievePathToFactoryCalFlashFile(wchar_t* path, int capacity, const char* flashFileName);
KVX_API_EXPORT ReturnStatus DeleteFactoryCalFlashFile(const char* flashFileNameOrPattern);
KVX_API_EXPORT ReturnStatus ExistFactoryCalFlashFile(const char* flashFileName, bool* exists);
KVX_API_EXPORT ReturnStatus TestFactoryCalFlash(uint32_t command);
/* Four texts of at most length bytes each, terminator included (length 256 holds them whole). */
KVX_API_EXPORT ReturnStatus GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                                    int length);
/* A blob of at most 65,280 bytes, kept across power loss; *length in: the buffer's size
   (at least 65,280), out: the blob's length (0 when none is stored). */
KVX_API_EXPORT ReturnStatus UpdateStrongbox(const uint8_t* data, int length);
KVX_API_EXPORT ReturnStatus ReadStrongbox(uint8_t* buffer, int* length);
KVX_API_EXPORT ReturnStatus UpdateStrongboxTimestamp(int64_t value);
/* 0 when none is stored. */
KVX_API_EXPORT ReturnStatus ReadStrongboxTimestamp(int64_t* value);
KVX_API_EXPORT ReturnStatus ClearStrongbox(void);

/* ---- Raw ADC capture ----
   count 1024, 2048, 4096 or 8192 samples. Without free run, while the capture still waits
   for its trigger, the answer is 0 with bit 0 of *acqStatus set and no samples: call again
   without reset. */
KVX_API_EXPORT ReturnStatus GetCaptureADCData(int16_t* samples, int count, uint16_t* acqStatus, bool freeRun,
                                              bool reset);

/* ---- Embedded self tests, the 28 V source, the external-reference lock time and the
   settings-changed callback ----
   None of these makes a connection check; they reach the connection's objects directly.
   Those answering a status give 101 without a connection object and 302 while the object
   they forward to is missing (a simulated instrument has no self tests) or for a null
   pointer; those answering a value give false, an empty text or 0 instead. */
/* Capacity in bytes, terminator included, of the text EST_QueryStatus writes. */
#define EST_STATUS_TEXT_CAPACITY 300
/* status out: 0 pass, 1 fail, 2 not applicable; 3004 when the test failed. Blocks while the
   test tunes and acquires (a fraction of a second to a few seconds a test). A test, like
   EST_RunPOST and ALIGN_RunAlignment, gives back the centre frequency, reference level, IQ
   bandwidth (the IQ stream's too), record length and trigger mode and position the client
   set, and writes every tuning and gain again; a tracking generator the client left on is
   on again at its frequency and level, and one left off is off (the generator LO test
   calls no enable-change callback); the 300 family's level tests also put back
   the front-end switches and gain chips they set. What they leave: the values an alignment
   measured, and an instrument they acquired with stopped (a running IQ stream keeps the
   plan it started with and goes on at the next DEVICE_Run). */
KVX_API_EXPORT ReturnStatus EST_RunTest(uint32_t testId, int32_t* status);
/* The last result of a test; one that has not run answers status 2 and an empty text.
   text must hold EST_STATUS_TEXT_CAPACITY bytes. */
KVX_API_EXPORT ReturnStatus EST_QueryStatus(uint32_t testId, int32_t* status, char* text);
KVX_API_EXPORT ReturnStatus EST_StartNewTestSet(const char* reportFolder);
/* mode 0 to 3: 0 runs nothing, 1 to 3 run every test of the family's list with limits
   from loose to strict; 206 when a test failed. Blocks for the whole list: seconds. Progress:
   on the 500/600 family each test's lines are appended, as it ends, to a report in
   $KVX_ROOT/temp/KVX_Diagnostics/POST/ (modes 2 and 3) and, in every mode, logged in the
   shared log under LOG_DIAG. */
KVX_API_EXPORT ReturnStatus EST_RunPOST(uint32_t mode);
/* Answers the outcome itself (true before any power-on self test). */
KVX_API_EXPORT bool EST_GetPOSTSuccess(void);
/* Limits: five values per test (index 0 lower, 1 upper, 2 to 4 test parameters). A family
   without adjustable limits ignores them and leaves *value as it was. */
KVX_API_EXPORT ReturnStatus EST_SetAllDefaultLimits(void);
KVX_API_EXPORT ReturnStatus EST_SetTestLimit(uint32_t testId, uint32_t index, double value);
KVX_API_EXPORT ReturnStatus EST_GetTestLimit(uint32_t testId, uint32_t index, double* value);
/* Writes the limits file "EST_Limits.csv" in the folder (where the family keeps limits). */
KVX_API_EXPORT ReturnStatus EST_SaveTestLimits(const char* folder);
KVX_API_EXPORT ReturnStatus EST_LoadTestLimits(const char* folder);
/* A fixed 16-character name, owned by the library. */
KVX_API_EXPORT const char* EST_GetTestName(uint32_t testId);
/* Switches the 28 V supply and then its output. */
KVX_API_EXPORT ReturnStatus Set28VoltSourceEnable(bool enable);
/* Answers whether the 28 V output is on. */
KVX_API_EXPORT bool Get28VoltSourceEnable(void);
/* Milliseconds the last switch to the external reference took to lock. */
KVX_API_EXPORT int64_t GetLastElapsedExtRefLockTimeMilliseconds(void);
/* Stored in the connection object, replacing any earlier one; nothing calls it yet. */
typedef void (*RF_SettingsChangedCallback)(void);
KVX_API_EXPORT ReturnStatus RF_RegisterSettingsChangedCallback(RF_SettingsChangedCallback callback);

/* ---- Identity, power, log administration, frame statistics, reset and replay ---- */
/* Filled by DEVICE_GetInfo: six texts of DEVINFO_MAX_STRLEN bytes each. */
typedef struct {
    char nomenclature[DEVINFO_MAX_STRLEN];
    char serialNum[DEVINFO_MAX_STRLEN];
    char apiVersion[DEVINFO_MAX_STRLEN];
    char fwVersion[DEVINFO_MAX_STRLEN];
    char fpgaVersion[DEVINFO_MAX_STRLEN];
    char hwVersion[DEVINFO_MAX_STRLEN];
} DeviceInfoRecord;
/* Wide nomenclature: DEVINFO_MAX_STRLEN - 1 characters with the terminator. */
KVX_API_EXPORT ReturnStatus DEVICE_GetNomenclatureW(wchar_t* nomenclature);
/* Stops at the first failing text and returns its code (earlier texts filled). */
KVX_API_EXPORT ReturnStatus DEVICE_GetInfo(DeviceInfoRecord* devInfo);
/* Empty text and 0 without a microwave converter. */
KVX_API_EXPORT ReturnStatus GetMFCFPGAVersion(char* version);
/* Empty text and 4200 without a microwave converter. */
KVX_API_EXPORT ReturnStatus GetMFCHWVersion(char* version);
KVX_API_EXPORT ReturnStatus DEVICE_AllowResetOnError(bool* allow);
KVX_API_EXPORT ReturnStatus DEVICE_SetAllocateConsumerBuffersAtConstruction(bool allocate);

/* Filled by POWER_GetStatus. */
typedef struct {
    bool externalPowerPresent;
    bool batteryPresent;
    double batteryChargeLevel; /* percent; 0 without a battery */
    bool batteryCharging;
    bool batteryOverTemperature;
    bool powerStatusFlag2;
} PowerStatusRecord;
/* 3501 on instruments without auxiliary monitoring. */
KVX_API_EXPORT ReturnStatus POWER_GetStatus(PowerStatusRecord* powerInfo);
/* 3002 when the register exchange fails, 3601 when the battery does not answer,
   3603 (battery register) when no battery is present. */
KVX_API_EXPORT ReturnStatus ReadBatteryChargerRegisterValue(int reg, uint32_t* value);
KVX_API_EXPORT ReturnStatus ReadBatteryRegisterValue(int reg, uint32_t* value);

/* Shared log administration (no connection needed). */
KVX_API_EXPORT bool GetLogStats(uint32_t* messageCount, uint32_t* errorCount, char* lastError, int32_t lastErrorLength,
                                uint32_t* tableVersion);
KVX_API_EXPORT void DumpMemoryLog(void);
/* Newest log text that fits; nothing written below 1000 bytes. */
KVX_API_EXPORT void DumpLogData(char* text, int32_t length);
KVX_API_EXPORT void ResetLog(void);
KVX_API_EXPORT void SetDefaultLogMask(void);
/* Log text and a status line, always terminated within length: 302 below 100 bytes or for a
   null text, 101 ("Not connected" in the text) without a connection, 302 below 200 bytes. */
KVX_API_EXPORT ReturnStatus GetLog(char* text, int32_t length);
/* Switches the library's own structured log on or off. */
KVX_API_EXPORT void EnableLogging(bool enable);

/* Frame statistics of the data transfer (level 0 off; negative keeps the level). */
KVX_API_EXPORT ReturnStatus FrameStatsEnable(int32_t level);
KVX_API_EXPORT ReturnStatus FrameStatsReset(void);
/* header[3] = {7, 2, 4}; counters[7]: frames, errors, frames and errors at the previous
   read-out, frames at the last error, actual and expected frame id; timeStamps[2]: current,
   at the last error; times[4]: start and stop time (s), start and stop clock (ms).
   101 without a connection. */
KVX_API_EXPORT ReturnStatus FrameStatsGetData(uint32_t header[3], uint32_t counters[7], uint64_t timeStamps[2],
                                              uint64_t times[4]);
/* The text stays owned by the library and is overwritten by the next call. */
KVX_API_EXPORT ReturnStatus FrameStatsGetString(const char** text);

/* Reboots the instrument (105 when it does not come back). Without a connection it leaves
   none behind: connect afterwards. */
KVX_API_EXPORT ReturnStatus DEVICE_Reset(int deviceID);
KVX_API_EXPORT ReturnStatus ResetDevice(int deviceID);
KVX_API_EXPORT ReturnStatus ResetDeviceOnConnect(int deviceID, bool* reset);

/* Replay of a recorded data file in place of an instrument: start 0..99 percent, stop
   start+1..100 percent (1209 otherwise), skip time in seconds between records. Every run
   (DEVICE_Run, IQBLK_AcquireIQData, SPECTRUM_AcquireTrace) and IQSTREAM_Start takes the
   recording's centre frequency and reference level: a value set by the client reads back
   until then; the tuned centre (GetTunedCenterFreq) is always the recording's.
   Spectrum traces are centred on the recording's centre frequency; a span that needs more
   than one tuning (wider than one IQ acquisition) cannot be taken from one recording:
   SPECTRUM_AcquireTrace answers 3105 at once and nothing is acquired. The present time
   (REFTIME_GetCurrentTime) is the replay's position: the recorded stamp of the last frame
   replayed (before the first, the recording's reference stamp), in the recording's time.
   emulateRealTime: the frames come at their recorded pace against the clock (over a loop
   one frame after the recording's last, after DEVICE_Stop and a new run at once); a host
   more than about 75 ms behind loses the frames due meanwhile, as on an instrument: the
   next frame carries the discontinuity bit and the frame counter jumps. */
KVX_API_EXPORT ReturnStatus PLAYBACK_OpenDiskFile(const wchar_t* fileName, int startPercentage, int stopPercentage,
                                                  double skipTimeBetweenFullAcquisitions, bool loopAtEndOfFile,
                                                  bool emulateRealTime);
KVX_API_EXPORT ReturnStatus PLAYBACK_GetReplayComplete(bool* complete); /* second name: PLAYBACK_HasReplayCompleted */
KVX_API_EXPORT ReturnStatus PLAYBACK_HasReplayCompleted(bool* complete);
/* Called with the replay position in percent of the file. */
typedef void (*PLAYBACK_PositionCallback)(uint32_t percent);
/* Called once when the replay reaches the end without looping. */
typedef void (*PLAYBACK_CompletedCallback)(void);
KVX_API_EXPORT ReturnStatus PLAYBACK_RegisterPositionCallback(PLAYBACK_PositionCallback callback);
KVX_API_EXPORT ReturnStatus PLAYBACK_RegisterCompletedCallback(PLAYBACK_CompletedCallback callback);

/* ---- Swept IQ (auto stepping) ---- */
/* The record whose address UseAutoStepping takes as its second argument. kind 0 is the
   old form (the lists are not taken); any other kind gives pointCount centre frequencies
   (Hz) and as many IQ bandwidths (Hz), copied by the call. The IQ block functions then
   deliver one record per frequency, in list order: each DEVICE_Run acquires from the
   frequency the readers expect next, the header carries that frequency, and
   IQBLK_FinishedIQData moves on to the next one. A record that belongs to another
   frequency than the expected one reads as NaN samples with a header of zeros (not an
   error); with no record at all the header and sample reads answer an error code. */
typedef struct SweptIQConfigRecord {
    uint32_t kind;
    uint32_t pointCount;
    double* centerFrequencies;
    double* bandwidths;
} SweptIQConfigRecord;
/* enable false or config 0 ends swept IQ (0 even when it was never on). 302 for a record
   with a null list or with a step whose centre or bandwidth CONFIG_SetCenterFreq or
   IQBLK_SetIQBandwidth refuses (outside CONFIG_GetMinCenterFreq to CONFIG_GetMaxCenterFreq
   or IQBLK_GetMinIQBandwidth to IQBLK_GetMaxIQBandwidth, NaN): nothing is tuned and the
   configuration and settings in force stay. 302 too for a record without centre
   frequencies, which ends swept IQ. config: the record's address,
   (uint64_t)(uintptr_t)&record.
   Each step's centre and bandwidth become the client's settings as the sweep tunes to the
   step: while swept IQ runs, CONFIG_GetCenterFreq, IQBLK_GetIQBandwidth,
   IQBLK_GetIQSampleRate and IQSTREAM_GetAcqParameters answer those of the step tuned last
   (the sweep may prepare steps ahead). When the client ends swept IQ, the list's last
   centre and bandwidth are its settings, whichever step was tuned last, and the next IQ
   block and IQ stream run with them until the client sets others. A swept record's own
   centre and bandwidth, those it was tuned to, are in its header. A list with a
   bandwidth the instrument's channel correction cannot correct (its IF response too
   narrow, 3008) is refused when it is set, and the configuration in force stays: no step
   is delivered uncorrected. */
KVX_API_EXPORT ReturnStatus UseAutoStepping(bool enable, uint64_t config);
/* Mode 1: continuous acquisition; after the first run a run only resumes the sweep. */
KVX_API_EXPORT ReturnStatus SetSweptIQMode(uint32_t mode);
KVX_API_EXPORT ReturnStatus GetSweptIQMode(uint32_t* mode);

/* ---- Hardware-configuration override file ----
   Engineering overrides of the hardware settings, read from qm_hwConfig_<n>.txt in the
   engineering folder (n counts the connections of the process from 0) when the instrument
   next tunes or sets its reference level; what is in effect is written to
   dump_qm_hwConfig_<n>.txt. Off at connect. Switching off forgets the overrides (settings
   already made stay until the next tuning); switching on again reads the file afresh.
   No connection check; without a connection it does nothing. */
KVX_API_EXPORT void SetHwConfigFileEnable(bool enable);

/* ---- Audio ----
   Demodulates one carrier of the live IF into 16-bit audio at 32 kHz. The carrier lies
   the frequency offset (within +-20 MHz) away from the client's centre frequency. The
   audio follows the signal in that channel, not the calls: samples are taken in the
   instrument's input units, so a reference-level change is no step in the audio (in AM
   neither), and a call that leaves the channel's signal as it was (the same centre again,
   a stop and run, an IQ block, a trace at the centre, a run after a trace) changes nothing
   a listener hears beyond a pause while no samples come. Frames a trace or swept IQ tunes
   elsewhere are not demodulated: the audio pauses until the channel's tuning is back.
   Where the samples do not continue the ones before (AUDIO_Start, a new centre, the
   channel back after other tunings or a stop, frames lost) the demodulation starts afresh
   on the new samples: 8 ms of them fill the filters and give silence, then the audio goes
   on from the new signal's own DC level and gain, with no burst. The audio's count follows
   the samples of its channel that came (32,000 a second of them): a fresh start costs
   none. A new offset or mode gives the transient of the change and
   settles within a fraction of a second; the gain control starts at the level of the
   audio after it. FM of a steady unmodulated carrier is silence once the DC level has
   settled.
   Audio reaches the client three ways: AUDIO_GetData drains a ring of 16,384 samples
   (never waits; a full ring drops new audio), the data callback gets every block of 128
   samples, and the playback device plays it unless muted. The playback device is the ALSA device named by
   the setting "AudioDevice" (default "default"); one that cannot be opened only costs
   playback. The debug callback receives, once a second, the frames received since the
   start and the frames lost: every frame of the stream since the start that the audio did
   not take, whether it was lost before reaching the audio or refused by its full input.
   That input holds 0.6 s of samples at the full rate, so a host that does not run the
   audio's workers for that long delays the audio without losing any of it.
   AUDIO_Start builds the demodulation before it returns and before any frame is taken:
   the first start of a connection, and one with a new mode or offset, compute its
   oscillators (about 0.1 to 0.2 s of processor time); a start with the mode and offset of
   the one before keeps them and returns within milliseconds. The first audio follows as
   soon as 4 ms of samples have come after the call. Callbacks run on the library's worker
   threads. */
#define AUDIO_MODE_FM_NARROW 0 /* FM, +-4.3 kHz channel */
#define AUDIO_MODE_FM 1 /* FM, +-7 kHz channel */
#define AUDIO_MODE_FM_WIDE 2 /* FM, +-40 kHz channel */
#define AUDIO_MODE_FM_BROADCAST 3 /* FM, the whole 320 kHz, 75 us de-emphasis */
#define AUDIO_MODE_AM 4 /* AM, +-4.3 kHz channel */
/* Other modes are reported back as set and demodulate as AUDIO_MODE_FM_NARROW. */

typedef void (*AUDIO_DataCallback)(const int16_t* samples, uint16_t count);
typedef void (*AUDIO_DebugCallback)(uint64_t framesReceived, uint64_t framesLost);

/* 3004 when the demodulation cannot be built or a worker thread cannot be started.
   Starting a running audio changes nothing. */
KVX_API_EXPORT ReturnStatus AUDIO_Start(void);
KVX_API_EXPORT ReturnStatus AUDIO_StartAudio(void);
KVX_API_EXPORT ReturnStatus AUDIO_Stop(void);
KVX_API_EXPORT ReturnStatus AUDIO_StopAudio(void);
KVX_API_EXPORT ReturnStatus AUDIO_Running(bool* running);
KVX_API_EXPORT ReturnStatus AUDIO_GetEnable(bool* running);
/* Copies up to inSize samples; outSize gets the count (0 when none are waiting). */
KVX_API_EXPORT ReturnStatus AUDIO_GetData(int16_t* data, uint16_t inSize, uint16_t* outSize);
/* NULL removes the callback. */
KVX_API_EXPORT ReturnStatus AUDIO_RegisterDataCallback(AUDIO_DataCallback callback);
KVX_API_EXPORT ReturnStatus AUDIO_RegisterDebugCallback(AUDIO_DebugCallback callback);
KVX_API_EXPORT ReturnStatus AUDIO_SetMode(uint32_t mode);
KVX_API_EXPORT ReturnStatus AUDIO_GetMode(uint32_t* mode);
/* Linear gain after the automatic gain control; 1.0 at connect. Any value is taken,
   unchecked, and read back as given: 0 or NaN silences, a negative value inverts, and the
   samples saturate at the 16-bit full scale. */
KVX_API_EXPORT ReturnStatus AUDIO_SetVolume(float volume);
KVX_API_EXPORT ReturnStatus AUDIO_GetVolume(float* volume);
KVX_API_EXPORT ReturnStatus AUDIO_SetMute(bool mute);
KVX_API_EXPORT ReturnStatus AUDIO_GetMute(bool* mute);
/* 302 (the offset kept) beyond +-2e7 Hz. */
KVX_API_EXPORT ReturnStatus AUDIO_SetFrequencyOffset(double offsetHz);
KVX_API_EXPORT ReturnStatus AUDIO_GetFrequencyOffset(double* offsetHz);

/* ---- GNSS receiver (500/600 family) ----
   Every function answers 106 on an instrument without a receiver (300 family, simulation,
   replay); those marked "enabled" answer 107 while the receiver is switched off. */
KVX_API_EXPORT ReturnStatus GNSS_GetHwInstalled(bool* installed);
/* Resets the receiver's serial path and discards queued navigation messages first;
   switching on selects GPS with GLONASS. */
KVX_API_EXPORT ReturnStatus GNSS_SetEnable(bool enable);
KVX_API_EXPORT ReturnStatus GNSS_GetEnable(bool* enable);
KVX_API_EXPORT ReturnStatus GNSS_SetAntennaPower(bool powered);
KVX_API_EXPORT ReturnStatus GNSS_GetAntennaPower(bool* powered);
KVX_API_EXPORT ReturnStatus GNSS_ResetIO(bool reset);
/* Enabled. Sends the NUL-terminated text; timeoutUs limits the whole send (0: no limit);
   3001 when it runs out. */
KVX_API_EXPORT ReturnStatus GNSS_SendControlMessage(const char* message, uint32_t timeoutUs);
/* Enabled. Appends one received line to the NUL-terminated text in buffer (size bytes,
   terminator included; the rest of a longer line is dropped); what arrived within
   timeoutUs microseconds. */
KVX_API_EXPORT ReturnStatus GNSS_RetrieveDataMessage(char* buffer, int32_t size, uint32_t timeoutUs);
/* Enabled. Modes: 1 GPS and GLONASS, 2 GPS and BeiDou, 3 GPS, 4 GLONASS, 5 BeiDou;
   3004 when the receiver refuses. */
KVX_API_EXPORT ReturnStatus GNSS_SetSatSystem(uint32_t mode);
KVX_API_EXPORT ReturnStatus GNSS_GetSatSystem(uint32_t* mode);
/* Bits 0 to 6 select sentences; 0 or 0x4000 the receiver's default. 3004 when the receiver
   is off or the mask selects nothing it knows. Read back as 0x8000 while off. */
KVX_API_EXPORT ReturnStatus GNSS_SetEnableOutputNavMessages(uint32_t mask);
KVX_API_EXPORT ReturnStatus GNSS_GetEnableOutputNavMessages(uint32_t* mask);
KVX_API_EXPORT ReturnStatus GNSS_SetEnableAllNavMessagesInDataStream(bool enable);
KVX_API_EXPORT ReturnStatus GNSS_GetEnableAllNavMessagesInDataStream(bool* enable);
/* The answer arrives among the receiver's sentences. 3004 while the receiver is off. */
KVX_API_EXPORT ReturnStatus GNSS_QueryRxFirmwareVersion(void);
KVX_API_EXPORT ReturnStatus GNSS_SetSyncPPSNMEA(bool enable);
/* 3501 without auxiliary monitoring. */
KVX_API_EXPORT ReturnStatus GNSS_ClearNavMessageData(void);
/* Enabled. The newest navigation message: message points to library-owned text of msgLen
   characters (at most 1024), always NUL-terminated, valid until the next call of this
   function from any thread. Length 0 and an empty text when none waits. */
KVX_API_EXPORT ReturnStatus GNSS_GetNavMessageData(int32_t* msgLen, const char** message);
/* Enabled. The newest 1PPS time stamp not yet read: isValid false and 0 when none. */
KVX_API_EXPORT ReturnStatus GNSS_Get1PPSTimestamp(bool* isValid, uint64_t* timestamp1PPS);
/* The GNSS handler's receiver lock: true after a valid RMC, GGA or ZDA sentence, false
   after an invalid one or 5 s without a valid one. 107 when the connection has no handler. */
KVX_API_EXPORT ReturnStatus GNSS_GetStatusRxLock(bool* locked);
/* Feeds receiver text (NMEA sentences) received by the client to the GNSS handler, which
   parses it as if the instrument's receiver had sent it; at most the last 2,000 characters
   wait. Dropped while the handler is stopped. On the 500/600 family the handler reads the
   instrument's own receiver, so the text is not used (the answer is still 0). 107 without
   a handler. */
KVX_API_EXPORT ReturnStatus GNSS_SetDataExternalNavMessage(const char* message);
/* Debug output of the GNSS handler: debugMask 1 1PPS, 2 raw text, 4 timed raw text,
   8 sentence checksums, 16 time alignment, 32 disciplining; 0 off. fileName null or "*":
   standard output. The handler restarts (its lock and histories start over). 107 without
   a handler. */
KVX_API_EXPORT ReturnStatus GNSS_SetEnableDebugOutput(uint32_t debugMask, const char* fileName);
/* Receiver bytes carried in the data frames since the last call (at most 4000), oldest
   first: message points to library-owned, NUL-terminated text valid until the next call;
   it must not be written to. */
KVX_API_EXPORT ReturnStatus DEVICE_GetGnssRxMessageDataFromDataStream(int32_t* msgLen, char** message);

/* ---- Reference time: instrument time stamps against wall-clock time ----
   On the simulated instrument the stamps of IQ blocks, swept records, spectrum traces and
   the IQ stream and the present time stamp are one count, 112 MHz ticks of the time since
   the process started, so the reference time (tied to the system clock when the simulated
   instrument is set up, source 1) turns each into the wall clock's time;
   records made faster than real time move the count ahead until real time catches up.
   Consecutive records never share a tick. On an instrument the present time stamp is the
   latest frame's while frames flow, else the instrument's running count, latched at the
   call: never before a record already taken. A replay's frames keep their recorded stamps,
   and its present time is its position (PLAYBACK_OpenDiskFile). */
/* refTimeSec 0 takes the system clock (source 1): with refTimeNsec and refTimestamp 0 the
   next whole second and the time stamp of that moment. Otherwise the caller's values
   (source 3); refTimestamp 0 takes the present time stamp. */
KVX_API_EXPORT ReturnStatus REFTIME_SetReferenceTime(int64_t refTimeSec, uint64_t refTimeNsec, uint64_t refTimestamp);
/* Null outputs are skipped. */
KVX_API_EXPORT ReturnStatus REFTIME_GetReferenceTime(int64_t* refTimeSec, uint64_t* refTimeNsec,
                                                     uint64_t* refTimestamp);
/* o_timestamp may be null. */
KVX_API_EXPORT ReturnStatus REFTIME_GetCurrentTime(int64_t* o_timeSec, uint64_t* o_timeNsec, uint64_t* o_timestamp);
KVX_API_EXPORT ReturnStatus REFTIME_GetTimeFromTimestamp(uint64_t i_timestamp, int64_t* o_timeSec,
                                                         uint64_t* o_timeNsec);
KVX_API_EXPORT ReturnStatus REFTIME_GetTimestampFromTime(int64_t i_timeSec, uint64_t i_timeNsec, uint64_t* o_timestamp);
/* Time-stamp ticks per second. */
KVX_API_EXPORT ReturnStatus REFTIME_GetTimestampRate(uint64_t* o_refTimestampRate);
/* 0 none yet, 1 system clock, 2 GNSS, 3 set by the caller. */
KVX_API_EXPORT ReturnStatus REFTIME_GetReferenceTimeSource(uint32_t* source);
KVX_API_EXPORT ReturnStatus REFTIME_GetIntervalSinceRefTimeSet(double* sec);

/* ---- Auxiliary data (500/600 family): records the instrument reports every 100 ms ----
   Every function but the enable-on-connect pair needs a connection and answers 3501 on
   instruments without auxiliary monitoring. */
typedef struct {
    /* Receiver text; NUL-terminated when shorter than 1024 characters. */
    char text[1024];
} AUX_DATA_GNSSMessage;
typedef struct {
    /* Word 0 status bits (bit 0 external power, bit 1 battery present), word 1 charge in
       percent, word 2 smart-battery status (bit 5 fully charged, bit 12 over-temperature),
       word 3 battery temperature (raw), words 4 to 6 as reported. */
    uint16_t words[7];
} AUX_DATA_BatteryStatus;
typedef struct {
    uint16_t words[4];
} AUX_DATA_Temperature;
typedef struct {
    uint16_t count; /* words used, at most 20 */
    uint16_t words[20];
} AUX_DATA_ADCDataBlock;
typedef struct {
    uint8_t valid; /* 1 when a time stamp was read */
    uint64_t timestamp; /* the last 1PPS edge, in time-stamp ticks */
} AUX_DATA_GNSSTimeStamp;
/* 3502 when no new record arrived since the last read (or monitoring is stopped). */
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadBattery(AUX_DATA_BatteryStatus* battery);
/* An empty text (0) when no new message waits. */
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadGNSSMessage(AUX_DATA_GNSSMessage* message);
/* A zeroed record (0) when no new time stamp waits. */
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadGNSSTimeStamp(AUX_DATA_GNSSTimeStamp* timestamp);
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadTemperature(AUX_DATA_Temperature* temperature);
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadADC(AUX_DATA_ADCDataBlock* adc);
/* Reads all five; only the battery's failure is reported. */
KVX_API_EXPORT ReturnStatus AUX_DATA_ReadAllItems(AUX_DATA_BatteryStatus* battery, AUX_DATA_GNSSMessage* message,
                                                  AUX_DATA_GNSSTimeStamp* timestamp, AUX_DATA_Temperature* temperature,
                                                  AUX_DATA_ADCDataBlock* adc);
/* Whether a connect starts the monitoring (on at load); no connection needed. */
KVX_API_EXPORT ReturnStatus AUX_DATA_SetEnableOnConnect(bool enable);
KVX_API_EXPORT ReturnStatus AUX_DATA_GetEnableOnConnect(bool* enable);
/* Stopping discards every record not yet read. */
KVX_API_EXPORT ReturnStatus AUX_DATA_StartMonitoring(void);
KVX_API_EXPORT ReturnStatus AUX_DATA_StopMonitoring(void);

/* ---- Tracking generator ----
   Instruments without a generator (and the simulated instrument) answer 9901 to switching
   it on; every other generator function answers 3004 "Failed" while it is off. */
KVX_API_EXPORT ReturnStatus TRKGEN_GetHwInstalled(bool* installed);
KVX_API_EXPORT ReturnStatus GetTgInstalled(bool* installed);
/* Switching to the current state changes nothing; a change calls the enable-change callback. */
KVX_API_EXPORT ReturnStatus TRKGEN_SetEnable(bool enable);
KVX_API_EXPORT ReturnStatus SetTgEnable(bool enable);
KVX_API_EXPORT ReturnStatus TRKGEN_GetEnable(bool* enabled);
KVX_API_EXPORT ReturnStatus GetTgEnable(bool* enabled);
/* dBm, -43 to +7 (500/600 family); outside, the nearest limit is set and read back. NaN:
   302, nothing changes. */
KVX_API_EXPORT ReturnStatus TRKGEN_SetOutputLevel(double level);
KVX_API_EXPORT ReturnStatus SetTgOutputLevel(double level);
KVX_API_EXPORT ReturnStatus TRKGEN_GetOutputLevel(double* level);
KVX_API_EXPORT ReturnStatus GetTgOutputLevel(double* level);
KVX_API_EXPORT ReturnStatus TRKGEN_SetBridgeSelect(uint32_t path);
KVX_API_EXPORT ReturnStatus SetTgBridgeSelect(uint32_t path);
KVX_API_EXPORT ReturnStatus TRKGEN_GetBridgeSelect(uint32_t* path);
KVX_API_EXPORT ReturnStatus GetTgBridgeSelect(uint32_t* path);
/* Called (for the whole process, on the thread that switched) after every change of the
   generator's state; NULL removes it. */
typedef void (*TRKGEN_EnableChangeCallback)(void);
KVX_API_EXPORT ReturnStatus SetTgEnableChangeCallback(TRKGEN_EnableChangeCallback callback);
/* Tunes the generator and waits for its lock: 3009 when it does not lock after five retunes. */
KVX_API_EXPORT ReturnStatus SetTgFreq(double freq);
KVX_API_EXPORT ReturnStatus GetTgFreq(double* freq);
KVX_API_EXPORT ReturnStatus GetTgLoLocked(bool* locked);
KVX_API_EXPORT ReturnStatus SetTgBridgeEnable(bool enable);
KVX_API_EXPORT ReturnStatus GetTgBridgeEnable(bool* enabled);
KVX_API_EXPORT ReturnStatus SetTgOutputLevelInternal(double level);
/* The receiver sweep: points frequencies from start to stop (Hz), dwellUs microseconds at
   each, over and over until TgSweepStop or disconnect. 302 unless points >= 2 and
   start <= stop. TgSweepRun while a sweep runs changes nothing; the instrument is needed
   (9901 in simulation). A sweep whose LO1 does not lock ends by itself. */
KVX_API_EXPORT ReturnStatus SetTgSweepParams(double start, double stop, uint32_t points, uint32_t dwellUs);
KVX_API_EXPORT ReturnStatus TgSweepRun(void);
KVX_API_EXPORT ReturnStatus TgSweepStop(void);
/* These four need no connection check but a connection object (101 without one); without a
   generator they change nothing and answer 0 (GetEnableVnaMode answers false). */
KVX_API_EXPORT ReturnStatus SetTGVNASelect(bool select);
KVX_API_EXPORT ReturnStatus GetTGVNASelect(bool* selected);
KVX_API_EXPORT ReturnStatus SetEnableVnaMode(bool enable);
/* Answers the VNA mode itself, not a status. */
KVX_API_EXPORT bool GetEnableVnaMode(void);

/* ---- VNA ---- */
/* Step of the instrument's VNA frequency grid, Hz (9901 without an instrument). */
KVX_API_EXPORT ReturnStatus VNA_GetFreqResolution(double* resolution);
KVX_API_EXPORT ReturnStatus VNA_GetMinMaxFreq(double* minFreq, double* maxFreq);

/* Distance-to-fault set-up: which sweep reaches a distance (m) or fits a span limit (Hz)
   for a cable's velocity factor. Outputs: the option used (0..2, the requested one or the
   last valid one), a constant, the resolution and reach (m), start and stop frequency
   around centerFreq (Hz), the points and the number of valid options (0: none; then the
   points are 0 and start/stop are the previous centre limits). 302 for a null output, a
   distance or velocity factor of 0 or below, a value not finite, or (by distance) a
   bandwidth of 0; 9901 on instruments without the VNA. The set-up values are shared by
   every connection of the process. */
KVX_API_EXPORT ReturnStatus VNA_DTFSetup_GetResultsByDistanceReq(double distance, double centerFreq,
                                                                 double velocityFactor, double bandwidth,
                                                                 uint32_t optionIndex, uint32_t* optionUsed,
                                                                 double* constant, double* resolution,
                                                                 double* maxDistance, double* startFreq,
                                                                 double* stopFreq, uint32_t* points,
                                                                 uint32_t* numOptions);
/* As above; the distance is not used and the bandwidth is the span limit. */
KVX_API_EXPORT ReturnStatus VNA_DTFSetup_GetResultsByBandwidthLimit(double distance, double centerFreq,
                                                                    double velocityFactor, double bandwidth,
                                                                    uint32_t optionIndex, uint32_t* optionUsed,
                                                                    double* constant, double* resolution,
                                                                    double* maxDistance, double* startFreq,
                                                                    double* stopFreq, uint32_t* points,
                                                                    uint32_t* numOptions);
KVX_API_EXPORT ReturnStatus VNA_DTFSetup_GetMinMaxValuesReq(double* minDistance, double* maxDistance,
                                                            double* minSpan, double* maxSpan, double* minCenter,
                                                            double* maxCenter);
/* Reported distance range (m). */
KVX_API_EXPORT ReturnStatus VNA_DTFSetup_SetMinMaxDistValues(double minDistance, double maxDistance);
/* Usable frequency range (Hz); 302 unless minFreq < maxFreq (nothing changes then). */
KVX_API_EXPORT ReturnStatus VNA_DTFSetup_SetMinMaxBandwidthValues(double minFreq, double maxFreq);
/* The temperature window (degC either side) within which a calibration stays valid. */
KVX_API_EXPORT ReturnStatus VNA_GetCalDeltaTempLimit(double* limit);

/* Calibration kit: the coaxial models of the short and open standards, a further value and
   a text, both carried unchanged. 1,144 bytes. */
typedef struct VNACalKitData {
    double shortOffsetDelay;
    double shortOffsetZ0;
    double shortOffsetLoss;
    double shortL0;
    double shortL1;
    double shortL2;
    double shortL3;
    double openOffsetDelay;
    double openOffsetZ0;
    double openOffsetLoss;
    double openC0;
    double openC1;
    double openC2;
    double openC3;
    double reserved;
    char text[1024];
} VNACalKitData;

/* A VNA calibration held by the library. Handles stay valid until destroyed, replaced
   by VNA_CreateCalibration on the same variable, or the connection object ends; every
   function answers 302 for a handle that is not (or no longer) valid. */
typedef struct VNACalibrationObject* VNACalibrationHandle;

/* Text buffers of the calibration accessors (characters, terminating NUL included). */
#define VNA_CAL_INFO_MAX_STRLEN 100     /* software version, nomenclature, serial number */
#define VNA_CAL_USER_MAX_STRLEN 32      /* user */
#define VNA_CAL_NOTES_MAX_STRLEN 1280   /* notes */
#define VNA_CAL_TYPE_MAX_STRLEN 8       /* "Full", "Custom" or empty */
#define VNA_CAL_DATETIME_MAX_STRLEN 26  /* "Www Mmm dd hh:mm:ss yyyy\n" */

/* A new empty calibration in *handle; a calibration *handle already names is destroyed
   first. 302 for a null handle pointer; needs a connection. */
KVX_API_EXPORT ReturnStatus VNA_CreateCalibration(VNACalibrationHandle* handle);
/* Destroys the calibration (an unknown one is left alone) and clears *handle. 302 for a
   null pointer; needs a connection. */
KVX_API_EXPORT ReturnStatus VNA_DestroyCalibration(VNACalibrationHandle* handle);
/* Reads a calibration file into a new calibration in *handle. 3003 when the file cannot be
   opened, 3004 when it is not a complete calibration file; *handle is null then. */
KVX_API_EXPORT ReturnStatus VNA_ReadCalibration(VNACalibrationHandle* handle, const char* fileName);
/* Writes the calibration file, replacing an existing one only once complete. 3003 when it
   cannot be created; 3004 when writing fails or the calibration holds no measured data
   (an existing file then stays as it was). */
KVX_API_EXPORT ReturnStatus VNA_WriteCalibration(VNACalibrationHandle handle, const char* fileName);
/* Texts of the instrument and library the calibration was made with (at most 99
   characters and a NUL). */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetSoftwareVersion(VNACalibrationHandle handle, char* text);
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetNomenclature(VNACalibrationHandle handle, char* text);
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetSerialNumber(VNACalibrationHandle handle, char* text);
/* The client's texts: user at most 31 characters, notes at most 1,279 (longer texts are
   cut when read). */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetUser(VNACalibrationHandle handle, char* text);
KVX_API_EXPORT ReturnStatus VNA_Calibration_SetUser(VNACalibrationHandle handle, const char* text);
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetNotes(VNACalibrationHandle handle, char* text);
KVX_API_EXPORT ReturnStatus VNA_Calibration_SetNotes(VNACalibrationHandle handle, const char* text);
/* "Full" (the whole VNA range), "Custom" (the client's list) or empty (not calibrated). */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetType(VNACalibrationHandle handle, char* text);
/* Creation time as the C library's ctime text (local time, ending in a line feed); 3004
   when the time cannot be shown. */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetDateTime(VNACalibrationHandle handle, char* text);
/* degC; written only when the calibration holds a temperature. */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetTemperature(VNACalibrationHandle handle, double* temperature);
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetSourcePowerLevel(VNACalibrationHandle handle, uint32_t* level);
/* First and last calibration frequency (0 and 0 without frequencies) and the custom
   frequency count minus one (0 when it is 0). */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetFrequencyInfo(VNACalibrationHandle handle, double* firstFreq,
                                                             double* lastFreq, uint32_t* count);
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetCalKitData(VNACalibrationHandle handle, VNACalKitData* kit);
KVX_API_EXPORT ReturnStatus VNA_Calibration_SetCalKitData(VNACalibrationHandle handle, const VNACalKitData* kit);
/* ---- Alignment and calibration ----
   The alignment measures the IF channel response with the internal normalisation source.
   It is needed once the instrument has warmed up (GetMinutesForFirstAlignment after
   connect), again after GetMinutesForOtherAlignment, and whenever the board temperature
   leaves the window about the last alignment's. The exports that ask the family's
   calibration object answer 302 without one (simulation) and for a null output. */
/* Blocks until the alignment has run: it measures the internal normalisation source in
   long records at several settings, seconds (300 family, one IF response measurement) to
   tens of seconds (500/600 family, six measurement steps). The instrument must not be used
   meanwhile. Progress, in the shared log (GetLog from another thread or process): the
   500/600 family logs a line before each step under every category but LOG_ERROR, the 300
   family its start and end under LOG_CAL. The client's settings come back as after
   EST_RunTest. GLW frames made from the alignment's records carry no mark of it (the IQ
   and IF streams mark theirs): disable GLW or reset it after an alignment. */
KVX_API_EXPORT ReturnStatus ALIGN_RunAlignment(void);
KVX_API_EXPORT ReturnStatus RunAlignment(void);
KVX_API_EXPORT ReturnStatus ALIGN_GetAlignmentNeeded(bool* needed);
KVX_API_EXPORT ReturnStatus IsAlignmentNeeded(bool* needed);
KVX_API_EXPORT ReturnStatus ALIGN_GetWarmupStatus(bool* warmedUp);
KVX_API_EXPORT ReturnStatus IsWarmedUp(bool* warmedUp);
KVX_API_EXPORT ReturnStatus IsAligned(bool* aligned);
KVX_API_EXPORT ReturnStatus GetMinutesForFirstAlignment(uint32_t* minutes);
KVX_API_EXPORT ReturnStatus GetMinutesForOtherAlignment(uint32_t* minutes);
/* The calibration warm-up sweep (500/600 family; always off on the 300 family). */
KVX_API_EXPORT ReturnStatus Get_CAL_Warmup(bool* on);
KVX_API_EXPORT ReturnStatus Set_CAL_Warmup(bool on);
/* Derives the LO1 VCO tuning table (500/600 family; 9901 on the 300 family). Blocks for
   the whole sweep: 3.4 GHz to 8.76 GHz (13.6 GHz with the microwave converter) in 1 MHz
   steps, three tunings a step each with a lock wait of up to 20 ms: minutes, at most about
   ten. No progress is reported; a step that does not lock is logged under LOG_ERROR and
   ends the sweep (3009). The instrument must not be used meanwhile. */
KVX_API_EXPORT ReturnStatus CAL_LO1VCO_DeriveTuningTable(void);

/* ---- VNA measurement ---- */
/* Frequency request of a measurement: count and freqs are rewritten in place (clamped to
   the VNA range and aligned to its grid), so freqs must have room for count values. */
typedef struct VNAMeasRequest {
    uint32_t srcPowerLevelId;  /* source power level: 0 or 1 */
    double resolution;         /* Hz; the ADC rate over it is the record length of a point */
    uint32_t count;
    double* freqs;             /* ascending, Hz */
    uint32_t reserved;
    uint32_t customFrequencies; /* calibration: non-zero = this list, 0 = whole VNA range */
} VNAMeasRequest;

/* Distance-to-fault settings in; what the measurement will do out. */
typedef struct VNADTFSettings {
    uint8_t reserved[8];
    double velocityFactor;           /* in */
    double cableLossPer100mAt1GHz;   /* in, dB */
    uint32_t windowType;             /* in, 0..3 */
    uint32_t calStatus;              /* out: 0 uncorrected, 1 factory, 2 user calibration */
    uint8_t calInterpolated;         /* out */
    uint8_t calOutOfTemperature;     /* out */
    double temperature;              /* out, degC */
    double fStart, fStop;            /* out, Hz */
    double distanceStart, distanceStop; /* out, m */
} VNADTFSettings;

/* Callbacks run on the library's measurement thread and must return promptly. The first
   argument is always 0. Arrays are valid during the call only. VNA_StopMeasurement may be
   called from them: it then only asks the thread to end. */
typedef void (*VNACalibrationStatusCallback)(uintptr_t reserved, uint16_t statusBits, float progressPercent);
typedef void (*VNACalibrationCompleteCallback)(void);
/* A block of corrected points: statusBits of the newest (0x20: a point failed, its values
   are NaN). */
typedef void (*VNAMeasurementFrequencyCallback)(uintptr_t reserved, uint16_t statusBits, float progressPercent,
                                                int32_t count, const double* freqs, const double* re,
                                                const double* im);
/* The distance-to-fault trace after each sweep: third is zeros after a good sweep; after a
   sweep with an error the magnitudes are NaN and third is the same array. */
typedef void (*VNAMeasurementDistanceCallback)(uintptr_t reserved, int32_t count, const double* distances,
                                               const double* magnitudes, const double* third);
/* End of a sweep: true while the calibration in use is within its temperature window. */
typedef void (*VNAMeasurementCompleteCallback)(bool withinTemperatureWindow);

/* Store one callback each (null clears it). */
KVX_API_EXPORT ReturnStatus VNA_RegisterCalibrationStatusCallback(VNACalibrationStatusCallback callback);
KVX_API_EXPORT ReturnStatus VNA_RegisterCalibrationCompleteCallback(VNACalibrationCompleteCallback callback);
KVX_API_EXPORT ReturnStatus VNA_RegisterMeasurementFrequencyCallback(VNAMeasurementFrequencyCallback callback);
KVX_API_EXPORT ReturnStatus VNA_RegisterMeasurementDistanceCallback(VNAMeasurementDistanceCallback callback);
KVX_API_EXPORT ReturnStatus VNA_RegisterMeasurementCompleteCallback(VNAMeasurementCompleteCallback callback);
/* Stops a running measurement, clamps and aligns the request's list and sets the
   instrument up. 302 for a null record, an empty or null list (before the connection
   check), a list outside the VNA range or a bad source power level; 9901 on instruments
   without the VNA; 101 without a connection. userCalibration may be null: the factory
   calibration of the source power level then corrects the points when the instrument holds
   one. A user calibration applies when it was measured at the same source power level and
   covers the list (interpolated unless it has the list's own points); else the factory
   calibration, or none. An unknown handle or a calibration that cannot correct: 302; so is
   one lacking a standard of its run (never measured to its end: a standard cancelled at its
   first measurement; a cancelled later measurement keeps the earlier complete one). */
KVX_API_EXPORT ReturnStatus VNA_InitializeMeasurement(VNADTFSettings* dtf, VNAMeasRequest* request,
                                                      VNACalibrationHandle userCalibration);
/* Starts sweeping until stopped, with the set-up of the last successful
   VNA_InitializeMeasurement applied again first (generator on at its level, VNA mode, bridge,
   receiver), so a start after VNA_StopMeasurement, VNA_CancelCalibration or a calibration's
   set-up measures as that set-up did. 3004 before a successful VNA_InitializeMeasurement;
   when the set-up fails, its status and nothing started. */
KVX_API_EXPORT ReturnStatus VNA_StartMeasureReflectionCoef(void);
/* Ends the sweeps (at once, whether or not a result is on its way) and restores the
   instrument's receiver and generator paths: the generator and VNA mode are off until the
   next start or set-up. */
KVX_API_EXPORT ReturnStatus VNA_StopMeasurement(void);

/* ---- VNA one-port calibration ---- */
/* Starts a calibration into the object behind the handle: stops a running measurement,
   sets the instrument up for the request's source power level and lays out the frequencies
   (the request's aligned list when customFrequencies is non-zero, else the whole VNA range
   in 2.5 MHz steps). numStandards: 1 (open), 2 (open, short) or 3 (open, short, load).
   302 for a null handle, request or kit, or numStandards outside 1..3 (before the connection
   check), and for an unknown handle or a list outside the VNA range; 9901 on instruments
   without the VNA. Blocks while it sets the instrument up (well under a second). */
KVX_API_EXPORT ReturnStatus VNA_InitializeCalibration(VNACalibrationHandle calibration, VNAMeasRequest* request,
                                                      const VNACalKitData* calKit, int32_t numStandards);
/* Measures one standard (0 open, 1 short, 2 load) of the calibration started last; returns
   at once and measures on the library's thread, one record a frequency (the whole VNA range
   in 2.5 MHz steps takes seconds). Progress (percent) comes through the calibration status
   callback, the end through the calibration complete callback, after which the
   calibration object holds the standard. 302 for a null handle or a standard outside the run's count; 3004 before
   VNA_InitializeCalibration. The calibration object must not be read until the complete
   callback has come or the run was cancelled; destroying it meanwhile is safe (it then
   receives nothing). */
KVX_API_EXPORT ReturnStatus VNA_CalibrateStandard(VNACalibrationHandle calibration, int32_t standard);
/* Ends a standard's measurement at once (a standard cut short is not stored: it keeps an
   earlier complete measurement, or none) and restores the instrument's paths. */
KVX_API_EXPORT ReturnStatus VNA_CancelCalibration(void);
/* The frequencies of the calibration started last, in a new array the caller releases with
   free() (null when there are none). */
KVX_API_EXPORT ReturnStatus VNA_Calibration_GetCalFreqs(double** freqs, uint32_t* count);
/* Whether the instrument holds a valid factory calibration for the source power level;
   false (and 0) on instruments without the VNA. */
KVX_API_EXPORT ReturnStatus VNA_FactoryCalibration_Exists(uint32_t srcPowerLevelId, bool* exists);
/* The date of the factory calibration ("Www Mmm dd hh:mm:ss yyyy\n", at most
   VNA_CAL_DATETIME_MAX_STRLEN characters with the NUL); 302 without a factory calibration
   for the source power level. */
KVX_API_EXPORT ReturnStatus VNA_FactoryCalibration_GetDateTime(uint32_t srcPowerLevelId, char* text);

#ifdef __cplusplus
}
#endif

#endif /* KVX_API_H */
