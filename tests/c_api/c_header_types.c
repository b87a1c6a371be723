/* Every function of the public C header, held in a pointer of the type its export row
   gives (a declaration that drifts fails to compile: the build treats incompatible pointer
   types as errors), and the IQ block functions called with those types under
   -Wall -Wextra -Wconversion -Werror. Exit code names the failed step. */
#include <stdio.h>

#include "kvx_api.h"

/* The do/while (0) wrapper makes the macro one statement, so it can stand before a semicolon or
   under an if. It returns from the enclosing function, which must therefore return int. In main
   the step becomes the exit code, so steps start at 1 and leave 0 for success. */
#define CHECK(step, cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "failed step %d: %s\n", step, #cond);                                                      \
            return step;                                                                                               \
        }                                                                                                              \
    } while (0)

/* The initialisers below are positional, so members and function names must stay in the same
   order. The compiler notices a misplaced name only where the two types differ; neighbours of one
   type can change places unseen. To add a function, insert its member and its name at the same
   position in both lists. Member names have their own name space in C, so a member can share its
   function's name. */
static const struct {
    /* C turns array parameters into pointers, so the device count in the first brackets is not
       compared. The string length is: deviceSerial becomes a pointer to rows of
       DEVSRCH_SERIAL_MAX_STRLEN characters, and a header with another row length would not match. */
    ReturnStatus (*DEVICE_SearchW)(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                                   wchar_t deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                                   wchar_t deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
    /* Differs from the row above only in the character type, which is enough to make the two
       function types incompatible. */
    ReturnStatus (*DEVICE_Search)(int* numDevicesFound, int deviceIDs[DEVSRCH_MAX_NUM_DEVICES],
                                  char deviceSerial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN],
                                  char deviceType[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN]);
    /* Here the caller passes addresses of its own pointers instead of arrays, so the function can
       hand back lists of ids and strings. The type says nothing about who owns those lists or how
       long they last. */
    ReturnStatus (*DEVICE_SearchIntW)(int* numDevicesFound, int** deviceIDs, const wchar_t*** deviceSerial,
                                      const wchar_t*** deviceType);
    ReturnStatus (*DEVICE_SearchInt)(int* numDevicesFound, int** deviceIDs, const char*** deviceSerial,
                                     const char*** deviceType);
    /* Unlike DEVICE_SearchW, the ids come first and the count last, and the serials are an array
       of string pointers, not rows of characters. The two cannot be exchanged in the list. */
    ReturnStatus (*Search)(int deviceIDs[DEVSRCH_MAX_NUM_DEVICES], const wchar_t* deviceSerial[DEVSRCH_MAX_NUM_DEVICES],
                           int* numDevicesFound);
    /* The long and the short name have the same type here, as in many pairs below. Only their
       order in the two lists ties each name to its own member. */
    ReturnStatus (*DEVICE_Connect)(int deviceID);
    ReturnStatus (*Connect)(int deviceID);
    ReturnStatus (*ConnectAndInitialize)(int deviceID, bool initialize);
    /* The explicit void makes this a prototype without parameters. Before C23, empty brackets
       would leave the parameters unspecified and weaken the comparison. */
    ReturnStatus (*DEVICE_Disconnect)(void);
    ReturnStatus (*Disconnect)(void);
    ReturnStatus (*SetSimMode)(void);
    ReturnStatus (*CONFIG_Preset)(void);
    ReturnStatus (*Preset)(void);
    /* A setter takes the value and a getter takes a pointer to it, so exchanging those two in the
       initialisers is a compile error, while exchanging a long name with its short one is not. */
    ReturnStatus (*CONFIG_SetReferenceLevel)(double refLevel);
    ReturnStatus (*SetReferenceLevel)(double refLevel);
    ReturnStatus (*CONFIG_GetReferenceLevel)(double* refLevel);
    ReturnStatus (*GetReferenceLevel)(double* refLevel);
    /* The maximum comes before the minimum, and all four of these getters share one type. Putting
       them in the more usual minimum-first order in just one list would still compile. */
    ReturnStatus (*CONFIG_GetMaxCenterFreq)(double* maxCF);
    ReturnStatus (*GetMaxCenterFreq)(double* maxCF);
    ReturnStatus (*CONFIG_GetMinCenterFreq)(double* minCF);
    ReturnStatus (*GetMinCenterFreq)(double* minCF);
    ReturnStatus (*CONFIG_SetCenterFreq)(double cf);
    ReturnStatus (*SetCenterFreq)(double cf);
    ReturnStatus (*CONFIG_GetCenterFreq)(double* cf);
    ReturnStatus (*GetCenterFreq)(double* cf);
    ReturnStatus (*CONFIG_SetExternalRefEnable)(bool exRefEn);
    ReturnStatus (*SetExternalRefEnable)(bool exRefEn);
    ReturnStatus (*CONFIG_GetExternalRefEnable)(bool* exRefEn);
    ReturnStatus (*GetExternalRefEnable)(bool* exRefEn);
    /* From here to the attenuator the getter pair stands before the setter pair, the reverse of
       the reference level and centre frequency rows. The initialisers follow the same order. */
    ReturnStatus (*CONFIG_GetAutoAttenuationEnable)(bool* enable);
    ReturnStatus (*GetAutoAttenuationMode)(bool* enable);
    ReturnStatus (*CONFIG_SetAutoAttenuationEnable)(bool enable);
    ReturnStatus (*SetAutoAttenuationMode)(bool enable);
    ReturnStatus (*CONFIG_GetRFPreampEnable)(bool* enable);
    ReturnStatus (*GetPreampEnable)(bool* enable);
    ReturnStatus (*CONFIG_SetRFPreampEnable)(bool enable);
    ReturnStatus (*SetPreampEnable)(bool enable);
    ReturnStatus (*CONFIG_GetRFInputEnable)(bool* enable);
    ReturnStatus (*GetInputEnable)(bool* enable);
    ReturnStatus (*CONFIG_SetRFInputEnable)(bool enable);
    ReturnStatus (*SetInputEnable)(bool enable);
    ReturnStatus (*CONFIG_GetRFAttenuator)(double* value);
    ReturnStatus (*GetRFAttenuator)(double* value);
    ReturnStatus (*CONFIG_SetRFAttenuator)(double value);
    ReturnStatus (*SetRFAttenuator)(double value);
    /* Shares its type with SetCenterFreq, and the next two rows share theirs with GetCenterFreq,
       so the compiler cannot tell these apart from the plain centre frequency functions. */
    ReturnStatus (*SetCenterFreqInternal)(double cf);
    ReturnStatus (*GetTunedCenterFreq)(double* cf);
    ReturnStatus (*GetCenterFrequencyAtSampledIF)(double* cf);
    ReturnStatus (*CONFIG_GetExternalRefFrequency)(double* extFreq);
    ReturnStatus (*GetExternalRefFrequency)(double* extFreq);
    ReturnStatus (*CONFIG_GetNarrowFilterEnable)(bool* enable);
    ReturnStatus (*GetNarrowFilterSelect)(bool* enable);
    ReturnStatus (*CONFIG_SetNarrowFilterEnable)(bool enable);
    ReturnStatus (*SetNarrowFilterSelect)(bool enable);
    /* The step size has getters only; its two rows are followed directly by the internal reference
       switch, where the setter comes first again. */
    ReturnStatus (*CONFIG_GetRFAttenuatorStepSize)(double* step);
    ReturnStatus (*GetRFAttenuatorStepSize)(double* step);
    ReturnStatus (*SetInternalReferenceOut)(bool enable);
    ReturnStatus (*GetInternalReferenceOut)(bool* enable);
    /* Modes cross the interface as uint32_t rather than as an enum, whose underlying size C leaves
       to the implementation. */
    ReturnStatus (*GetSignalPathOptimizationMode)(uint32_t* mode);
    ReturnStatus (*SetSignalPathOptimizationMode)(uint32_t mode);
    /* The state comes back as a uint32_t, whereas DEVICE_GetEnable further down reports through a
       bool pointer. The two are not interchangeable: a caller must supply storage of the matching
       width. */
    ReturnStatus (*GetRunState)(uint32_t* running);
    ReturnStatus (*CONFIG_SetFrequencyReferenceSource)(uint32_t source);
    ReturnStatus (*CONFIG_GetFrequencyReferenceSource)(uint32_t* source);
    /* Text goes in as const and the decoded record comes out through the second pointer. The const
       belongs to the type being compared, so dropping it in the header would also fail the build. */
    ReturnStatus (*CONFIG_DecodeFreqRefUserSettingString)(const char* text, FreqRefUserSetting* decoded);
    ReturnStatus (*CONFIG_SetFreqRefUserSetting)(const char* text);
    /* No capacity is passed, so the caller has to know from elsewhere how large the buffer must
       be. The same holds for the version, serial number and nomenclature getters below. */
    ReturnStatus (*CONFIG_GetFreqRefUserSetting)(char* text);
    ReturnStatus (*CONFIG_SetModeGnssFreqRefCorrection)(uint32_t mode);
    ReturnStatus (*CONFIG_GetModeGnssFreqRefCorrection)(uint32_t* mode);
    /* Both results are uint32_t pointers, so a header that listed them in the opposite order would
       still match. Parameter names are not part of a function's type. */
    ReturnStatus (*CONFIG_GetStatusGnssFreqRefCorrection)(uint32_t* state, uint32_t* value);
    ReturnStatus (*CONFIG_GetStatusGnssFreqRefCorrectionOffset)(double* offset1, double* offset2);
    ReturnStatus (*CONFIG_SetEnableGnssTimeRefAlign)(bool enable);
    ReturnStatus (*CONFIG_GetEnableGnssTimeRefAlign)(bool* enable);
    ReturnStatus (*CONFIG_GetStatusGnssTimeRefAlign)(bool* aligned);
    ReturnStatus (*CONFIG_SetValueRefOscDac)(uint32_t value);
    ReturnStatus (*CONFIG_GetValueRefOscDac)(uint32_t* value);
    ReturnStatus (*CONFIG_IncDecValueRefOscDac)(bool increment);
    /* Three pointers of one type: the build checks that there are three and that they are const,
       but not which table is which. */
    ReturnStatus (*SetExternalCorrectionTables)(const ExternalCorrectionTable* table1,
                                                const ExternalCorrectionTable* table2,
                                                const ExternalCorrectionTable* table3);
    ReturnStatus (*SetExternalGainIndB)(double gain);
    ReturnStatus (*TRIG_SetTriggerMode)(uint32_t mode);
    ReturnStatus (*SetTriggerMode)(uint32_t mode);
    ReturnStatus (*TRIG_GetTriggerMode)(uint32_t* mode);
    ReturnStatus (*GetTriggerMode)(uint32_t* mode);
    /* Only the setters of the trigger position stand here; the two getters come later, after the
       power trigger level. */
    ReturnStatus (*TRIG_SetTriggerPositionPercent)(double trigPosPercent);
    ReturnStatus (*SetTriggerPositionPercent)(double trigPosPercent);
    /* This row and the eight after it all take no arguments and return a status. The compiler
       accepts them in whatever order, so take special care when inserting a name into this
       stretch. */
    ReturnStatus (*IQBLK_AcquireIQData)(void);
    ReturnStatus (*DEVICE_Run)(void);
    ReturnStatus (*Run)(void);
    ReturnStatus (*DEVICE_Stop)(void);
    ReturnStatus (*Stop)(void);
    ReturnStatus (*DEVICE_PrepareForRun)(void);
    ReturnStatus (*PrepareForRun)(void);
    ReturnStatus (*DEVICE_StartFrameTransfer)(void);
    ReturnStatus (*StartFrameTransfer)(void);
    ReturnStatus (*DEVICE_GetEnable)(bool* running);
    ReturnStatus (*IQBLK_GetMaxIQBandwidth)(double* maxBandwidth);
    ReturnStatus (*GetMaxIQBandwidth)(double* maxBandwidth);
    ReturnStatus (*IQBLK_GetMinIQBandwidth)(double* minBandwidth);
    ReturnStatus (*GetMinIQBandwidth)(double* minBandwidth);
    /* The short setter SetIQBandwidth is not beside its long name. It stands after the record time
       functions, and its initialiser is at the same late position. */
    ReturnStatus (*IQBLK_SetIQBandwidth)(double iqBandwidth);
    ReturnStatus (*IQBLK_GetIQBandwidth)(double* iqBandwidth);
    ReturnStatus (*GetIQBandwidth)(double* iqBandwidth);
    /* Record lengths are uint32_t here, while the functions that fetch the samples count in int. A
       caller that uses one variable for both needs a conversion, which -Wconversion reports. */
    ReturnStatus (*IQBLK_SetIQRecordLength)(uint32_t recordLength);
    ReturnStatus (*SetIQRecordLength)(uint32_t recordLength);
    ReturnStatus (*IQBLK_GetIQRecordLength)(uint32_t* recordLength);
    ReturnStatus (*GetIQRecordLength)(uint32_t* recordLength);
    /* The timeout is an unsigned number of milliseconds, so UINT32_MAX is a valid argument and not
       a negative one; main passes it to the short name. */
    ReturnStatus (*IQBLK_WaitForIQDataReady)(uint32_t timeoutMsec, bool* ready);
    ReturnStatus (*WaitForIQDataReady)(uint32_t timeoutMsec, bool* ready);
    /* The number of samples delivered comes back through outLength, separately from the requested
       length. GetIQData below has a start index in that place and no count to return. */
    ReturnStatus (*IQBLK_GetIQData)(float* iqData, int* outLength, int reqLength);
    ReturnStatus (*IQBLK_GetIQDataDeinterleaved)(float* iData, float* qData, int* outLength, int reqLength);
    ReturnStatus (*IQBLK_FinishedIQData)(void);
    ReturnStatus (*TRIG_SetTriggerSource)(uint32_t source);
    ReturnStatus (*SetTriggerSource)(uint32_t source);
    ReturnStatus (*TRIG_GetTriggerSource)(uint32_t* source);
    ReturnStatus (*GetTriggerSource)(uint32_t* source);
    ReturnStatus (*TRIG_SetTriggerTransition)(uint32_t transition);
    ReturnStatus (*SetTriggerTransition)(uint32_t transition);
    ReturnStatus (*TRIG_GetTriggerTransition)(uint32_t* transition);
    ReturnStatus (*GetTriggerTransition)(uint32_t* transition);
    ReturnStatus (*TRIG_SetIFPowerTriggerLevel)(double level);
    ReturnStatus (*SetIFPowerTriggerLevel)(double level);
    ReturnStatus (*TRIG_GetIFPowerTriggerLevel)(double* level);
    ReturnStatus (*GetIFPowerTriggerLevel)(double* level);
    ReturnStatus (*TRIG_GetTriggerPositionPercent)(double* trigPosPercent);
    ReturnStatus (*GetTriggerPositionPercent)(double* trigPosPercent);
    ReturnStatus (*TRIG_ForceTrigger)(void);
    ReturnStatus (*ForceTrigger)(void);
    /* Seconds are signed and nanoseconds unsigned, and the getter mirrors this with pointers. The
       getter check is strict about integer types: a pointer to another 64-bit type does not match,
       even when the size is equal. */
    ReturnStatus (*TRIG_SetTriggerTime)(int64_t startTimeSec, uint64_t startTimeNsec, uint64_t repeatTimeNsec);
    ReturnStatus (*TRIG_GetTriggerTime)(int64_t* startTimeSec, uint64_t* startTimeNsec, uint64_t* repeatTimeNsec);
    ReturnStatus (*TRIG_SetTriggerEachStitch)(void);
    ReturnStatus (*IQBLK_GetIQSampleRate)(double* iqSampleRate);
    ReturnStatus (*GetIQSampleRate)(double* iqSampleRate);
    ReturnStatus (*IQBLK_GetMaxIQRecordLength)(uint32_t* maxSamples);
    ReturnStatus (*GetMaxAcquisitionSamples)(uint32_t* maxSamples);
    /* Gives the record limit as a time in seconds, held in a double, where the rows above count
       samples in uint32_t. */
    ReturnStatus (*IQBLK_SetIQRecordMaximumTimeLength)(double seconds);
    ReturnStatus (*IQBLK_GetIQRecordMaximumTimeLength)(double* seconds);
    ReturnStatus (*SetIQBandwidth)(double iqBandwidth);
    ReturnStatus (*GetIQHeader)(IQBLK_HEADER* header);
    ReturnStatus (*IQBLK_GetIQAcqInfo)(IQBLK_ACQINFO* acqInfo);
    ReturnStatus (*GetIQAcqInfo)(IQBLK_ACQINFO* acqInfo);
    /* Complex samples are passed as plain float pointers, which makes the type identical to that
       of IQBLK_GetIQData. The two names could trade places without a diagnostic. */
    ReturnStatus (*IQBLK_GetIQDataCplx)(float* iqData, int* outLength, int reqLength);
    /* The second parameter is an int, where IQBLK_GetIQData takes an int pointer. Unlike most long
       and short pairs, these two names cannot stand in for each other. */
    ReturnStatus (*GetIQData)(float* iqData, int startIndex, int length);
    ReturnStatus (*GetIQDataDeinterleaved)(float* iData, float* qData, int startIndex, int length);
    ReturnStatus (*GetIQDataCplx)(float* iqData, int startIndex, int length);
    /* The event id goes in by value, and the flag and its timestamp come back through two pointers
       of different types, so a change in their order would be noticed. */
    ReturnStatus (*DEVICE_GetEventStatus)(uint32_t eventID, bool* eventOccurred, uint64_t* eventTimestamp);
    /* The callbacks are passed together in one const record. Removing them has its own function
       without arguments, in the next row. */
    ReturnStatus (*SetDataTransferEventCallbacks)(const DataTransferEventCallbacks* callbacks);
    ReturnStatus (*ClearDataTransferEventCallbacks)(void);
    ReturnStatus (*DEVICE_GetAPIVersion)(char* apiVersion);
    ReturnStatus (*GetAPIVersion)(char* apiVersion);
    /* In the firmware, FPGA and hardware pairs the short name comes first, the reverse of the API
       version pair just above. */
    ReturnStatus (*GetFirmwareVersion)(char* fwVersion);
    ReturnStatus (*DEVICE_GetFWVersion)(char* fwVersion);
    ReturnStatus (*GetFPGAVersion)(char* fpgaVersion);
    ReturnStatus (*DEVICE_GetFPGAVersion)(char* fpgaVersion);
    ReturnStatus (*GetHWVersion)(char* hwVersion);
    ReturnStatus (*DEVICE_GetHWVersion)(char* hwVersion);
    ReturnStatus (*GetDeviceSerialNumber)(char* serialNum);
    ReturnStatus (*DEVICE_GetSerialNumber)(char* serialNum);
    ReturnStatus (*DEVICE_GetNomenclature)(char* nomenclature);
    ReturnStatus (*GetDeviceNomenclature)(char* nomenclature);
    /* Returns the temperature itself instead of a status, so a failure has to show in the value:
       c_api_test.c expects -999.9 when no instrument is connected. */
    double (*GetDeviceTemperature)(void);
    ReturnStatus (*DEVICE_GetOverTemperatureStatus)(bool* overTemperature);
    ReturnStatus (*DEVICE_POST_SetEnable)(bool enable);
    ReturnStatus (*DEVICE_POST_GetEnable)(bool* enabled);
    /* The mask setters return nothing and the getters return the mask directly, so a caller gets
       no status from these four functions. */
    void (*SetCurrentLogMask)(uint64_t mask);
    uint64_t (*GetCurrentLogMask)(void);
    void (*SetCurrentOptionMask)(uint64_t mask);
    uint64_t (*GetCurrentOptionMask)(void);
    ReturnStatus (*SPECTRUM_SetEnable)(bool enable);
    ReturnStatus (*SPECTRUM_GetEnable)(bool* enable);
    ReturnStatus (*SPECTRUM_SetDefault)(void);
    /* The settings record is passed by value, so its whole layout is part of the call. Client and
       library must be built with the same definition, because a field added on one side changes
       what the other side receives. The getter fills a record the caller supplies. */
    ReturnStatus (*SPECTRUM_SetSettings)(Spectrum_Settings settings);
    ReturnStatus (*SPECTRUM_GetSettings)(Spectrum_Settings* settings);
    /* The trace number is signed here and in SPECTRUM_GetTraceType, but unsigned in
       SPECTRUM_GetTrace. The rows keep that difference, and making the header uniform would
       require changing them too. */
    ReturnStatus (*SPECTRUM_SetTraceType)(int32_t trace, bool enable, uint32_t detector);
    ReturnStatus (*SPECTRUM_GetTraceType)(int32_t trace, bool* enable, uint32_t* detector);
    ReturnStatus (*SPECTRUM_GetLimits)(Spectrum_Limits* limits);
    ReturnStatus (*SPECTRUM_AcquireTrace)(void);
    ReturnStatus (*SPECTRUM_WaitForTraceReady)(uint32_t timeoutMsec, bool* ready);
    ReturnStatus (*SPECTRUM_WaitForDataReady)(uint32_t timeoutMsec, bool* ready);
    /* maxTracePoints states the room in traceData, and the number of points written comes back
       separately in outTracePoints. */
    ReturnStatus (*SPECTRUM_GetTrace)(uint32_t trace, uint32_t maxTracePoints, float* traceData,
                                      uint32_t* outTracePoints);
    ReturnStatus (*SPECTRUM_GetTraceInfo)(Spectrum_TraceInfo* traceInfo);
    /* Eight functions start with an area number. The eight FactoryCal rows after them have the
       same parameters in the same order without that first one, so a change to one group usually
       concerns the other. */
    ReturnStatus (*GetFlashDirectory)(uint32_t area, char* buffer, int size);
    ReturnStatus (*MountFlash)(uint32_t area, bool format);
    /* The path on disk is wide text and the name in flash is narrow text. Exchanging the two
       arguments in a call is therefore a type error. */
    ReturnStatus (*AddFlashFile)(uint32_t area, const wchar_t* diskFile, const char* flashFileName, bool commit);
    ReturnStatus (*RetrieveFlashFile)(uint32_t area, const wchar_t* destinationFile, const char* flashFileName);
    /* Here the wide path is an output: it is not const and comes with a capacity, unlike the
       destination path in the row above. */
    ReturnStatus (*RetrievePathToFlashFile)(uint32_t area, wchar_t* path, int capacity, const char* flashFileName);
    ReturnStatus (*DeleteFlashFile)(uint32_t area, const char* flashFileNameOrPattern);
    ReturnStatus (*ExistFlashFile)(uint32_t area, const char* flashFileName, bool* exists);
    ReturnStatus (*TestFlash)(uint32_t area, uint32_t command);
    ReturnStatus (*GetFactoryCalFlashDirectory)(char* buffer, int size);
    ReturnStatus (*MountFactoryCalFlash)(bool format);
    ReturnStatus (*AddFactoryCalFlashFile)(const wchar_t* diskFile, const char* flashFileName, bool commit);
    ReturnStatus (*RetrieveFactoryCalFlashFile)(const wchar_t* destinationFile, const char* flashFileName);
    ReturnStatus (*RetrievePathToFactoryCalFlashFile)(wchar_t* path, int capacity, const char* flashFileName);
    ReturnStatus (*DeleteFactoryCalFlashFile)(const char* flashFileNameOrPattern);
    ReturnStatus (*ExistFactoryCalFlashFile)(const char* flashFileName, bool* exists);
    ReturnStatus (*TestFactoryCalFlash)(uint32_t command);
    /* One length is passed for four separate text buffers, so each of them must have at least that
       size. */
    ReturnStatus (*GetFlashProductInfoData)(char* model, char* productSerial, char* boardSerial, char* options,
                                            int length);
    ReturnStatus (*UpdateStrongbox)(const uint8_t* data, int length);
    /* The length is a pointer here and a plain value in UpdateStrongbox, which lets the function
       write a length back to the caller. */
    ReturnStatus (*ReadStrongbox)(uint8_t* buffer, int* length);
    ReturnStatus (*UpdateStrongboxTimestamp)(int64_t value);
    ReturnStatus (*ReadStrongboxTimestamp)(int64_t* value);
    ReturnStatus (*ClearStrongbox)(void);
    /* The last two flags are both bool, so a header with them reversed would still match this row.
       Callers have to watch the order themselves. */
    ReturnStatus (*GetCaptureADCData)(int16_t* samples, int count, uint16_t* acqStatus, bool freeRun, bool reset);
    /* The wide form of DEVICE_GetNomenclature, placed well away from the narrow one. Their
       character types differ, so a mix-up between the two would not compile. */
    ReturnStatus (*DEVICE_GetNomenclatureW)(wchar_t* nomenclature);
    ReturnStatus (*DEVICE_GetInfo)(DeviceInfoRecord* devInfo);
    ReturnStatus (*GetMFCFPGAVersion)(char* version);
    ReturnStatus (*GetMFCHWVersion)(char* version);
    /* Despite its name this takes a pointer and so can report a value, whereas the next row takes
       its flag by value. */
    ReturnStatus (*DEVICE_AllowResetOnError)(bool* allow);
    ReturnStatus (*DEVICE_SetAllocateConsumerBuffersAtConstruction)(bool allocate);
    ReturnStatus (*POWER_GetStatus)(PowerStatusRecord* powerInfo);
    /* A char** can be an array of text buffers or the address of one pointer, and the type does
       not show which. Read the function's own description before changing a call. */
    ReturnStatus (*GetCalibConstantFilesVersion)(char** names, char** texts, int32_t* count);
    ReturnStatus (*GetCalibConstantFilesErrorString)(char* text, int32_t size);
    ReturnStatus (*ReadBatteryChargerRegisterValue)(int reg, uint32_t* value);
    ReturnStatus (*ReadBatteryRegisterValue)(int reg, uint32_t* value);
    /* The only row whose function returns bool. The length stands directly after the text buffer
       it describes, before the table version. */
    bool (*GetLogStats)(uint32_t* messageCount, uint32_t* errorCount, char* lastError, int32_t lastErrorLength,
                        uint32_t* tableVersion);
    void (*DumpMemoryLog)(void);
    void (*DumpLogData)(char* text, int32_t length);
    void (*ResetLog)(void);
    void (*SetDefaultLogMask)(void);
    /* Takes the same parameters as DumpLogData but returns a status, and that return type alone
       keeps the two from being exchanged unnoticed. */
    ReturnStatus (*GetLog)(char* text, int32_t length);
    void (*EnableLogging)(bool enable);
    ReturnStatus (*FrameStatsEnable)(int32_t level);
    ReturnStatus (*FrameStatsReset)(void);
    /* The bounds 3, 7, 2 and 4 only inform the reader, since each array is a plain pointer in the
       type. A caller needs room for 12, 28, 16 and 32 bytes, and a changed bound in the header
       would not be reported. */
    ReturnStatus (*FrameStatsGetData)(uint32_t header[3], uint32_t counters[7], uint64_t timeStamps[2],
                                      uint64_t times[4]);
    /* Hands back a pointer to text instead of filling a buffer. The const means that callers must
       not write through it. */
    ReturnStatus (*FrameStatsGetString)(const char** text);
    ReturnStatus (*DEVICE_Reset)(int deviceID);
    ReturnStatus (*ResetDevice)(int deviceID);
    /* Not a third name for the reset above: the additional bool pointer gives it a type of its
       own. */
    ReturnStatus (*ResetDeviceOnConnect)(int deviceID, bool* reset);
    /* The file name is wide text, while the stream's path and file name functions further down
       take narrow text. Both flags at the end are bool, so their order is not protected by the
       type. */
    ReturnStatus (*PLAYBACK_OpenDiskFile)(const wchar_t* fileName, int startPercentage, int stopPercentage,
                                          double skipTimeBetweenFullAcquisitions, bool loopAtEndOfFile,
                                          bool emulateRealTime);
    ReturnStatus (*PLAYBACK_GetReplayComplete)(bool* complete);
    ReturnStatus (*PLAYBACK_HasReplayCompleted)(bool* complete);
    /* The two registration functions take different callback typedefs. They are kept apart by the
       compiler as long as those typedefs name different function types. */
    ReturnStatus (*PLAYBACK_RegisterPositionCallback)(PLAYBACK_PositionCallback callback);
    ReturnStatus (*PLAYBACK_RegisterCompletedCallback)(PLAYBACK_CompletedCallback callback);
    ReturnStatus (*UseAutoStepping)(bool enable, uint64_t config);
    ReturnStatus (*SetSweptIQMode)(uint32_t mode);
    ReturnStatus (*GetSweptIQMode)(uint32_t* mode);
    void (*SetHwConfigFileEnable)(bool enable);
    /* From here each IFSTREAM_ name is followed by its SetStreamADCToDisk or GetStreamADCToDisk
       counterpart where there is one. */
    ReturnStatus (*IFSTREAM_SetEnable)(bool enable);
    ReturnStatus (*SetStreamADCToDiskEnabled)(bool enable);
    ReturnStatus (*IFSTREAM_GetActiveStatus)(bool* active);
    ReturnStatus (*GetStreamADCToDiskActive)(bool* active);
    /* The file mode is signed, but the output configuration two rows on is unsigned and has no
       second name. */
    ReturnStatus (*IFSTREAM_SetDiskFileMode)(int32_t mode);
    ReturnStatus (*SetStreamADCToDiskMode)(int32_t mode);
    ReturnStatus (*IFSTREAM_SetOutputConfiguration)(uint32_t configuration);
    ReturnStatus (*IFSTREAM_SetDiskFilePath)(const char* path);
    ReturnStatus (*SetStreamADCToDiskPath)(const char* path);
    ReturnStatus (*IFSTREAM_SetDiskFilenameBase)(const char* base);
    ReturnStatus (*SetStreamADCToDiskFilenameBase)(const char* base);
    ReturnStatus (*IFSTREAM_SetDiskFilenameSuffix)(int32_t suffixMode);
    ReturnStatus (*SetStreamADCToDiskFilenameSuffix)(int32_t suffixMode);
    /* The counterparts are named differently: the file count pairs with MaxFileCount, and the file
       length in milliseconds pairs with MaxTime. */
    ReturnStatus (*IFSTREAM_SetDiskFileCount)(uint32_t count);
    ReturnStatus (*SetStreamADCToDiskMaxFileCount)(uint32_t count);
    ReturnStatus (*IFSTREAM_SetDiskFileLength)(uint32_t milliseconds);
    ReturnStatus (*SetStreamADCToDiskMaxTime)(uint32_t milliseconds);
    ReturnStatus (*RegisterStreamADCStateChangeCallback)(IFSTREAM_StateChangeCallback callback);
    ReturnStatus (*IFSTREAM_GetIFDataBufferSize)(uint32_t* bufferSize, uint32_t* numSamples);
    /* numSamples is a pointer, so the function can return a count; the row above reports the
       buffer size and sample count to allocate for. */
    ReturnStatus (*IFSTREAM_GetIFData)(int16_t* data, uint32_t* numSamples, IFStreamDataInfo* info);
    /* Passes the address of a pointer, so the caller receives the location of the frames and not a
       copy in its own buffer. */
    ReturnStatus (*IFSTREAM_GetIFFrames)(uint8_t** data, uint32_t* numBytes, uint32_t* numFrames);
    ReturnStatus (*IFSTREAM_GetAcqParameters)(double* bandwidthHz, double* sampleRateSps, double* ifFrequencyHz);
    ReturnStatus (*IFSTREAM_GetScalingParameters)(double* scaleFactor, double* scaleFreq);
    /* One point count serves three lists, each handed back through a pointer to a float pointer. */
    ReturnStatus (*IFSTREAM_GetEQParameters)(uint32_t* numPoints, float** freq, float** ampl, float** phase);
    /* Five inputs are followed by eight outputs. The next row has exactly the same type, so
       exchanging the two names, or two neighbouring double outputs in the header, would pass the
       build. */
    ReturnStatus (*VNA_DTFSetup_GetResultsByDistanceReq)(double distance, double centerFreq, double velocityFactor,
                                                         double bandwidth, uint32_t optionIndex, uint32_t* optionUsed,
                                                         double* constant, double* resolution, double* maxDistance,
                                                         double* startFreq, double* stopFreq, uint32_t* points,
                                                         uint32_t* numOptions);
    ReturnStatus (*VNA_DTFSetup_GetResultsByBandwidthLimit)(double distance, double centerFreq, double velocityFactor,
                                                            double bandwidth, uint32_t optionIndex,
                                                            uint32_t* optionUsed, double* constant, double* resolution,
                                                            double* maxDistance, double* startFreq, double* stopFreq,
                                                            uint32_t* points, uint32_t* numOptions);
    /* Six double pointers in minimum and maximum pairs: distance, span, centre. Only their number
       and type are compared, not this order. */
    ReturnStatus (*VNA_DTFSetup_GetMinMaxValuesReq)(double* minDistance, double* maxDistance, double* minSpan,
                                                    double* maxSpan, double* minCenter, double* maxCenter);
    ReturnStatus (*VNA_DTFSetup_SetMinMaxDistValues)(double minDistance, double maxDistance);
    ReturnStatus (*VNA_DTFSetup_SetMinMaxBandwidthValues)(double minFreq, double maxFreq);
    ReturnStatus (*VNA_GetCalDeltaTempLimit)(double* limit);
    /* Create, destroy and read take the address of the handle and so can change it. Writing and
       the functions below take the handle itself. */
    ReturnStatus (*VNA_CreateCalibration)(VNACalibrationHandle* handle);
    ReturnStatus (*VNA_DestroyCalibration)(VNACalibrationHandle* handle);
    ReturnStatus (*VNA_ReadCalibration)(VNACalibrationHandle* handle, const char* fileName);
    ReturnStatus (*VNA_WriteCalibration)(VNACalibrationHandle handle, const char* fileName);
    /* The text getters share one type, and the setters for user and notes differ from them only by
       const. That const is what stops a getter from being listed where a setter belongs. */
    ReturnStatus (*VNA_Calibration_GetSoftwareVersion)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_GetNomenclature)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_GetSerialNumber)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_GetUser)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_SetUser)(VNACalibrationHandle handle, const char* text);
    ReturnStatus (*VNA_Calibration_GetNotes)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_SetNotes)(VNACalibrationHandle handle, const char* text);
    ReturnStatus (*VNA_Calibration_GetType)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_GetDateTime)(VNACalibrationHandle handle, char* text);
    ReturnStatus (*VNA_Calibration_GetTemperature)(VNACalibrationHandle handle, double* temperature);
    ReturnStatus (*VNA_Calibration_GetSourcePowerLevel)(VNACalibrationHandle handle, uint32_t* level);
    /* The first and last frequency and the number of points come back together; the two doubles
       could be reversed in the header without a diagnostic. */
    ReturnStatus (*VNA_Calibration_GetFrequencyInfo)(VNACalibrationHandle handle, double* firstFreq, double* lastFreq,
                                                     uint32_t* count);
    /* The caller supplies the whole kit record, so both sides must agree on its size, which the
       assertion below the table fixes. */
    ReturnStatus (*VNA_Calibration_GetCalKitData)(VNACalibrationHandle handle, VNACalKitData* kit);
    ReturnStatus (*VNA_Calibration_SetCalKitData)(VNACalibrationHandle handle, const VNACalKitData* kit);
} kExports = {
    DEVICE_SearchW,
    DEVICE_Search,
    DEVICE_SearchIntW,
    DEVICE_SearchInt,
    Search,
    DEVICE_Connect,
    Connect,
    ConnectAndInitialize,
    DEVICE_Disconnect,
    Disconnect,
    SetSimMode,
    CONFIG_Preset,
    Preset,
    CONFIG_SetReferenceLevel,
    SetReferenceLevel,
    CONFIG_GetReferenceLevel,
    GetReferenceLevel,
    CONFIG_GetMaxCenterFreq,
    GetMaxCenterFreq,
    CONFIG_GetMinCenterFreq,
    GetMinCenterFreq,
    CONFIG_SetCenterFreq,
    SetCenterFreq,
    CONFIG_GetCenterFreq,
    GetCenterFreq,
    CONFIG_SetExternalRefEnable,
    SetExternalRefEnable,
    CONFIG_GetExternalRefEnable,
    GetExternalRefEnable,
    CONFIG_GetAutoAttenuationEnable,
    GetAutoAttenuationMode,
    CONFIG_SetAutoAttenuationEnable,
    SetAutoAttenuationMode,
    CONFIG_GetRFPreampEnable,
    GetPreampEnable,
    CONFIG_SetRFPreampEnable,
    SetPreampEnable,
    CONFIG_GetRFInputEnable,
    GetInputEnable,
    CONFIG_SetRFInputEnable,
    SetInputEnable,
    CONFIG_GetRFAttenuator,
    GetRFAttenuator,
    CONFIG_SetRFAttenuator,
    SetRFAttenuator,
    SetCenterFreqInternal,
    GetTunedCenterFreq,
    GetCenterFrequencyAtSampledIF,
    CONFIG_GetExternalRefFrequency,
    GetExternalRefFrequency,
    CONFIG_GetNarrowFilterEnable,
    GetNarrowFilterSelect,
    CONFIG_SetNarrowFilterEnable,
    SetNarrowFilterSelect,
    CONFIG_GetRFAttenuatorStepSize,
    GetRFAttenuatorStepSize,
    SetInternalReferenceOut,
    GetInternalReferenceOut,
    GetSignalPathOptimizationMode,
    SetSignalPathOptimizationMode,
    GetRunState,
    CONFIG_SetFrequencyReferenceSource,
    CONFIG_GetFrequencyReferenceSource,
    CONFIG_DecodeFreqRefUserSettingString,
    CONFIG_SetFreqRefUserSetting,
    CONFIG_GetFreqRefUserSetting,
    CONFIG_SetModeGnssFreqRefCorrection,
    CONFIG_GetModeGnssFreqRefCorrection,
    CONFIG_GetStatusGnssFreqRefCorrection,
    CONFIG_GetStatusGnssFreqRefCorrectionOffset,
    CONFIG_SetEnableGnssTimeRefAlign,
    CONFIG_GetEnableGnssTimeRefAlign,
    CONFIG_GetStatusGnssTimeRefAlign,
    CONFIG_SetValueRefOscDac,
    CONFIG_GetValueRefOscDac,
    CONFIG_IncDecValueRefOscDac,
    SetExternalCorrectionTables,
    SetExternalGainIndB,
    TRIG_SetTriggerMode,
    SetTriggerMode,
    TRIG_GetTriggerMode,
    GetTriggerMode,
    TRIG_SetTriggerPositionPercent,
    SetTriggerPositionPercent,
    IQBLK_AcquireIQData,
    DEVICE_Run,
    Run,
    DEVICE_Stop,
    Stop,
    DEVICE_PrepareForRun,
    PrepareForRun,
    DEVICE_StartFrameTransfer,
    StartFrameTransfer,
    DEVICE_GetEnable,
    IQBLK_GetMaxIQBandwidth,
    GetMaxIQBandwidth,
    IQBLK_GetMinIQBandwidth,
    GetMinIQBandwidth,
    IQBLK_SetIQBandwidth,
    IQBLK_GetIQBandwidth,
    GetIQBandwidth,
    IQBLK_SetIQRecordLength,
    SetIQRecordLength,
    IQBLK_GetIQRecordLength,
    GetIQRecordLength,
    IQBLK_WaitForIQDataReady,
    WaitForIQDataReady,
    IQBLK_GetIQData,
    IQBLK_GetIQDataDeinterleaved,
    IQBLK_FinishedIQData,
    TRIG_SetTriggerSource,
    SetTriggerSource,
    TRIG_GetTriggerSource,
    GetTriggerSource,
    TRIG_SetTriggerTransition,
    SetTriggerTransition,
    TRIG_GetTriggerTransition,
    GetTriggerTransition,
    TRIG_SetIFPowerTriggerLevel,
    SetIFPowerTriggerLevel,
    TRIG_GetIFPowerTriggerLevel,
    GetIFPowerTriggerLevel,
    TRIG_GetTriggerPositionPercent,
    GetTriggerPositionPercent,
    TRIG_ForceTrigger,
    ForceTrigger,
    TRIG_SetTriggerTime,
    TRIG_GetTriggerTime,
    TRIG_SetTriggerEachStitch,
    IQBLK_GetIQSampleRate,
    GetIQSampleRate,
    IQBLK_GetMaxIQRecordLength,
    GetMaxAcquisitionSamples,
    IQBLK_SetIQRecordMaximumTimeLength,
    IQBLK_GetIQRecordMaximumTimeLength,
    SetIQBandwidth,
    GetIQHeader,
    IQBLK_GetIQAcqInfo,
    GetIQAcqInfo,
    IQBLK_GetIQDataCplx,
    GetIQData,
    GetIQDataDeinterleaved,
    GetIQDataCplx,
    DEVICE_GetEventStatus,
    SetDataTransferEventCallbacks,
    ClearDataTransferEventCallbacks,
    DEVICE_GetAPIVersion,
    GetAPIVersion,
    GetFirmwareVersion,
    DEVICE_GetFWVersion,
    GetFPGAVersion,
    DEVICE_GetFPGAVersion,
    GetHWVersion,
    DEVICE_GetHWVersion,
    GetDeviceSerialNumber,
    DEVICE_GetSerialNumber,
    DEVICE_GetNomenclature,
    GetDeviceNomenclature,
    GetDeviceTemperature,
    DEVICE_GetOverTemperatureStatus,
    DEVICE_POST_SetEnable,
    DEVICE_POST_GetEnable,
    SetCurrentLogMask,
    GetCurrentLogMask,
    SetCurrentOptionMask,
    GetCurrentOptionMask,
    SPECTRUM_SetEnable,
    SPECTRUM_GetEnable,
    SPECTRUM_SetDefault,
    SPECTRUM_SetSettings,
    SPECTRUM_GetSettings,
    SPECTRUM_SetTraceType,
    SPECTRUM_GetTraceType,
    SPECTRUM_GetLimits,
    SPECTRUM_AcquireTrace,
    SPECTRUM_WaitForTraceReady,
    SPECTRUM_WaitForDataReady,
    SPECTRUM_GetTrace,
    SPECTRUM_GetTraceInfo,
    GetFlashDirectory,
    MountFlash,
    AddFlashFile,
    RetrieveFlashFile,
    RetrievePathToFlashFile,
    DeleteFlashFile,
    ExistFlashFile,
    TestFlash,
    GetFactoryCalFlashDirectory,
    MountFactoryCalFlash,
    AddFactoryCalFlashFile,
    RetrieveFactoryCalFlashFile,
    RetrievePathToFactoryCalFlashFile,
    DeleteFactoryCalFlashFile,
    ExistFactoryCalFlashFile,
    TestFactoryCalFlash,
    GetFlashProductInfoData,
    UpdateStrongbox,
    ReadStrongbox,
    UpdateStrongboxTimestamp,
    ReadStrongboxTimestamp,
    ClearStrongbox,
    GetCaptureADCData,
    DEVICE_GetNomenclatureW,
    DEVICE_GetInfo,
    GetMFCFPGAVersion,
    GetMFCHWVersion,
    DEVICE_AllowResetOnError,
    DEVICE_SetAllocateConsumerBuffersAtConstruction,
    POWER_GetStatus,
    GetCalibConstantFilesVersion,
    GetCalibConstantFilesErrorString,
    ReadBatteryChargerRegisterValue,
    ReadBatteryRegisterValue,
    GetLogStats,
    DumpMemoryLog,
    DumpLogData,
    ResetLog,
    SetDefaultLogMask,
    GetLog,
    EnableLogging,
    FrameStatsEnable,
    FrameStatsReset,
    FrameStatsGetData,
    FrameStatsGetString,
    DEVICE_Reset,
    ResetDevice,
    ResetDeviceOnConnect,
    PLAYBACK_OpenDiskFile,
    PLAYBACK_GetReplayComplete,
    PLAYBACK_HasReplayCompleted,
    PLAYBACK_RegisterPositionCallback,
    PLAYBACK_RegisterCompletedCallback,
    UseAutoStepping,
    SetSweptIQMode,
    GetSweptIQMode,
    SetHwConfigFileEnable,
    IFSTREAM_SetEnable,
    SetStreamADCToDiskEnabled,
    IFSTREAM_GetActiveStatus,
    GetStreamADCToDiskActive,
    IFSTREAM_SetDiskFileMode,
    SetStreamADCToDiskMode,
    IFSTREAM_SetOutputConfiguration,
    IFSTREAM_SetDiskFilePath,
    SetStreamADCToDiskPath,
    IFSTREAM_SetDiskFilenameBase,
    SetStreamADCToDiskFilenameBase,
    IFSTREAM_SetDiskFilenameSuffix,
    SetStreamADCToDiskFilenameSuffix,
    IFSTREAM_SetDiskFileCount,
    SetStreamADCToDiskMaxFileCount,
    IFSTREAM_SetDiskFileLength,
    SetStreamADCToDiskMaxTime,
    RegisterStreamADCStateChangeCallback,
    IFSTREAM_GetIFDataBufferSize,
    IFSTREAM_GetIFData,
    IFSTREAM_GetIFFrames,
    IFSTREAM_GetAcqParameters,
    IFSTREAM_GetScalingParameters,
    IFSTREAM_GetEQParameters,
    VNA_DTFSetup_GetResultsByDistanceReq,
    VNA_DTFSetup_GetResultsByBandwidthLimit,
    VNA_DTFSetup_GetMinMaxValuesReq,
    VNA_DTFSetup_SetMinMaxDistValues,
    VNA_DTFSetup_SetMinMaxBandwidthValues,
    VNA_GetCalDeltaTempLimit,
    VNA_CreateCalibration,
    VNA_DestroyCalibration,
    VNA_ReadCalibration,
    VNA_WriteCalibration,
    VNA_Calibration_GetSoftwareVersion,
    VNA_Calibration_GetNomenclature,
    VNA_Calibration_GetSerialNumber,
    VNA_Calibration_GetUser,
    VNA_Calibration_SetUser,
    VNA_Calibration_GetNotes,
    VNA_Calibration_SetNotes,
    VNA_Calibration_GetType,
    VNA_Calibration_GetDateTime,
    VNA_Calibration_GetTemperature,
    VNA_Calibration_GetSourcePowerLevel,
    VNA_Calibration_GetFrequencyInfo,
    VNA_Calibration_GetCalKitData,
    VNA_Calibration_SetCalKitData,
};

/* Checked while compiling, so a field added to the record or a change in padding stops the build.
   It compares the total only: two fields of equal size that trade places still give 1,144 bytes
   and go unnoticed. */
_Static_assert(sizeof(VNACalKitData) == 1144, "clients declare a 1,144-byte kit record");

/* Runs with no instrument connected and installs no emulator, so errorNotConnected is the expected
   answer from each library call. Both the table and the plain names are used, which also makes the
   linker resolve them. */
int main(void)
{
    /* The variables have exactly the header's type. If a parameter became int, passing them would
       draw a sign conversion warning, which -Werror turns into a failed build. */
    uint32_t length = 1024u, got = 7u, timeout = 10u;
    /* Starts as true so that a false afterwards proves the call cleared it. */
    bool ready = true;
    /* Called through the table, so the member's type is used in a real call; the next line reaches
       the short name directly. */
    CHECK(1, kExports.IQBLK_SetIQRecordLength(length) == errorNotConnected);
    CHECK(2, SetIQRecordLength(length) == errorNotConnected);
    /* Only the status is checked for the two getters. What they leave in got is not examined. */
    CHECK(3, IQBLK_GetIQRecordLength(&got) == errorNotConnected);
    CHECK(4, GetIQRecordLength(&got) == errorNotConnected);
    /* The && evaluates the call first, so ready is read only after the function has had its chance
       to write it. */
    CHECK(5, IQBLK_WaitForIQDataReady(timeout, &ready) == errorNotConnected && !ready);
    /* Set again because step 5 has just left it false, and step 6 would otherwise pass without the
       function touching it. */
    ready = true;
    /* The missing connection must be reported before waiting starts: 4,294,967,295 milliseconds is
       close to 50 days, so a function that waited first would hang the test. */
    CHECK(6, WaitForIQDataReady(UINT32_MAX, &ready) == errorNotConnected && !ready);
    /* Confirms at run time that this member holds its own function. WaitForIQDataReady has the
       same type and would have compiled here too. It is a sample of one row and does not prove the
       order of the others. */
    CHECK(7, kExports.IQBLK_WaitForIQDataReady == IQBLK_WaitForIQDataReady);
    /* Works as a count because the struct holds nothing but function pointers of one size: with
       8-byte pointers, 800 bytes would print 100. A member of another kind would spoil the figure.
       The cast makes the size_t result match %u. */
    printf("%u declarations checked\n", (unsigned)(sizeof kExports / sizeof(void (*)(void))));
    return 0;
}
