/* SdrTap: recorder plug-in for UHD radios.
 *
 * The host loads the plug-in, registers with initSdr, lists radios with searchSdr or
 * defineSdrDevice, and records through startSdrRecord / startSdrScanRecord. Every record
 * below is little-endian and packed exactly as laid out (offsets in the comments); the
 * layouts are shared with the host by pointer and must not change.
 *
 * Frequencies of 0xFFFFFFFFFFFFFFFF and gains of 0x80000000 mean "leave unchanged" or
 * "not yet set".
 */
#ifndef KVX_SDRTAP_H
#define KVX_SDRTAP_H

#include <stdint.h>

#if defined(__GNUC__)
#define SDRTAP_EXPORT __attribute__((visibility("default")))
#else
#define SDRTAP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the device exports. */
#define SDRTAP_OK 0
#define SDRTAP_ERR_ADJUST (-100) /* a frequency or gain change failed */
#define SDRTAP_ERR_NOT_ENABLED (-101) /* not initialised, or the enabled word is 0 */
#define SDRTAP_ERR_VERSION (-102) /* interface version mismatch */
#define SDRTAP_ERR_INDEX (-103) /* bad device/channel/definition index, or describing failed */
#define SDRTAP_ERR_WORKER_START (-104) /* the device worker failed to start or refused the start */
#define SDRTAP_ERR_NOT_RUNNING (-105) /* worker not running, or the channel does not scan */
#define SDRTAP_ERR_OTHER_MODE (-106) /* refused because of the other mode */

#define SDRTAP_FREQ_UNCHANGED 0xFFFFFFFFFFFFFFFFull
#define SDRTAP_GAIN_UNCHANGED ((int32_t)0x80000000)

#pragma pack(push, 1)

typedef struct HostInitRecord { /* 40 bytes */
    uint32_t version; /* 0: must be 1 */
    uint32_t enabled; /* 4: start, stop and search refuse to work while 0 */
    uint64_t context; /* 8: first argument of the DeviceListCallback */
    uint64_t deviceListCallback; /* 16: address of the DeviceListCallback, or 0 */
    uint64_t reserved0; /* 24 */
    double reserved1; /* 32 */
} HostInitRecord;

typedef struct DriverInfoRecord { /* 472 bytes */
    uint32_t version; /* 0: host sets 2, the plug-in writes 2 */
    uint32_t word4; /* 4: 3 */
    uint32_t word8; /* 8: 0x01000000 */
    char name[64]; /* 12 */
    char versionText[128]; /* 76 */
    char description[256]; /* 204 */
    uint32_t word460; /* 460: 0 */
    uint64_t word464; /* 464: 128 */
} DriverInfoRecord;

typedef struct RateEntry { /* 48 bytes */
    uint32_t modeMask; /* 0: bit 0 recording, bit 1 scanning */
    uint32_t zero4; /* 4 */
    uint64_t zero8; /* 8 */
    uint64_t lowestRate; /* 16: Hz */
    uint64_t highestRate; /* 24: Hz */
    uint64_t fixedBandwidth; /* 32: Hz, 0 = any */
    uint64_t edgeMargin; /* 40: Hz */
} RateEntry;

typedef struct BlockLengthEntry { /* 12 bytes */
    uint32_t modeMask;
    uint32_t lowest;
    uint32_t highest;
} BlockLengthEntry;

typedef struct DeviceOption { /* 72 bytes */
    char text[32]; /* 0 */
    uint64_t kind; /* 32: 257 */
    uint64_t word40; /* 40 */
    uint64_t word48; /* 48 */
    uint64_t defaultValue; /* 56 */
    uint64_t word64; /* 64 */
} DeviceOption;

/* Kinds of a DeviceEntry. */
#define SDRTAP_KIND_USB 0u
#define SDRTAP_KIND_NET_PLACEHOLDER 2u
#define SDRTAP_KIND_NET 3u

typedef struct DeviceEntry { /* 1896 bytes */
    uint32_t version; /* 0: 6 */
    uint32_t index; /* 4 */
    uint32_t word8; /* 8: 4 */
    uint32_t kind; /* 12 */
    char displayName[128]; /* 16: kind 0 may run on over the next two fields (256) */
    char vendor[64]; /* 144 */
    char netSerial[64]; /* 208: serial number (kind 3) */
    char address[256]; /* 272: kind 3 network address; kind 0 display name */
    char usbSerial[256]; /* 528: serial number (kind 0) */
    uint32_t flags; /* 784 */
    uint32_t word788; /* 788: 1 */
    uint32_t rxChannels; /* 792: 1 to 4 */
    uint32_t word796; /* 796: 0 */
    uint64_t word800; /* 800: 128 */
    uint32_t word808; /* 808: 1 */
    uint32_t word812; /* 812: 0 */
    uint64_t freqMin; /* 816: Hz */
    uint64_t freqMax; /* 824: Hz */
    uint64_t freqStep; /* 832: Hz */
    uint64_t word840; /* 840: 0x8000000000000000 */
    int64_t gainMin; /* 848: dB */
    int64_t gainMax; /* 856: dB */
    int64_t gainStep; /* 864: dB */
    uint8_t zero872[168]; /* 872 */
    uint32_t rateCount; /* 1040 */
    uint32_t word1044; /* 1044 */
    RateEntry rates[8]; /* 1048 */
    uint32_t blockLengthCount; /* 1432 */
    BlockLengthEntry blockLengths[8]; /* 1436 */
    uint32_t spanCount; /* 1532 */
    uint64_t spans[8]; /* 1536 */
    uint32_t optionCount; /* 1600 */
    uint32_t word1604; /* 1604 */
    DeviceOption options[4]; /* 1608 */
} DeviceEntry;

typedef struct DeviceListRecord { /* 15176 bytes */
    uint32_t version; /* 0: 1 once a search has filled it */
    uint32_t count; /* 4: valid entries, 0 to 8 */
    DeviceEntry entries[8]; /* 8 */
} DeviceListRecord;

typedef struct RecordParams { /* 392 bytes */
    uint32_t version; /* 0: must be 6 */
    uint32_t device; /* 4 */
    uint32_t echo; /* 8 */
    uint32_t channel; /* 12 */
    char name[264]; /* 16 */
    uint64_t loFrequency; /* 280: 0 or all ones: automatic */
    uint64_t loSpan; /* 288 */
    int32_t gain; /* 296 */
    uint32_t blockLength; /* 300 */
    uint64_t centerFrequency; /* 304 */
    uint64_t sampleRate; /* 312 */
    uint64_t bandwidth; /* 320 */
    uint64_t options[4]; /* 328 */
    uint64_t dataContext; /* 360 */
    uint64_t dataCallback; /* 368 */
    uint64_t statusContext; /* 376 */
    uint64_t statusCallback; /* 384 */
} RecordParams;

typedef struct ScanParams { /* 408 bytes */
    uint32_t version; /* 0: must be 2 */
    uint32_t device; /* 4 */
    uint32_t channel; /* 8 */
    uint32_t echo; /* 12 */
    char name[264]; /* 16 */
    uint64_t unused280; /* 280 */
    uint64_t loSpan; /* 288 */
    int32_t gain; /* 296 */
    uint32_t unused300; /* 300 */
    uint64_t centerFrequency; /* 304: centre of the swept range */
    uint64_t width; /* 312: width of the swept range */
    uint32_t blockLength; /* 320 */
    uint32_t unused324; /* 324 */
    uint64_t sampleRate; /* 328 */
    uint64_t bandwidth; /* 336: per step */
    uint64_t options[4]; /* 344 */
    uint64_t dataContext; /* 376 */
    uint64_t dataCallback; /* 384 */
    uint64_t statusContext; /* 392 */
    uint64_t statusCallback; /* 400 */
} ScanParams;

typedef struct DemodRequest { /* 104 bytes */
    uint32_t valid; /* 0: served only while 1 */
    uint32_t device; /* 4 */
    uint32_t channel; /* 8 */
    uint32_t unused12; /* 12 */
    uint64_t pass16; /* 16 -> BlockDescriptor 96 */
    uint32_t pass24; /* 24 -> BlockDescriptor 84 */
    uint32_t unused28; /* 28 */
    uint64_t pass32; /* 32 -> BlockDescriptor 88 */
    uint64_t centerFrequency; /* 40 */
    uint64_t pass48; /* 48 -> BlockDescriptor 40 */
    uint64_t bandwidth; /* 56 -> BlockDescriptor 32 */
    uint32_t blockLength; /* 64 */
    uint32_t unused68; /* 68 */
    uint64_t sampleRate; /* 72 */
    uint32_t pass80; /* 80 -> BlockDescriptor 104 */
    uint8_t pass84[16]; /* 84 -> BlockDescriptor 108 */
    int32_t gain; /* 100 */
} DemodRequest;

typedef struct AdjustParams { /* 32 bytes */
    uint32_t unused0; /* 0 */
    uint32_t device; /* 4 */
    uint32_t channel; /* 8 */
    uint32_t unused12; /* 12 */
    uint64_t frequency; /* 16: in new centre, or all ones; out with read-back */
    int32_t gain; /* 24: new gain, or 0x80000000 */
    uint8_t readBack; /* 28: 1 = write the current centre frequency to 16 */
    uint8_t pad29[3]; /* 29 */
} AdjustParams;

typedef struct StatusBlock { /* 140 bytes */
    uint32_t word0; /* 0: 1 */
    uint32_t word4; /* 4: 64 */
    uint32_t echo; /* 8 */
    char message[128]; /* 12 */
} StatusBlock;

/* Block kinds. */
#define SDRTAP_BLOCK_RECORD 0u
#define SDRTAP_BLOCK_SWEEP 1u
#define SDRTAP_BLOCK_DEMOD 2u

typedef struct BlockDescriptor { /* 144 bytes */
    uint32_t word0; /* 0: 5 */
    uint32_t echo; /* 4 */
    uint32_t channel; /* 8 */
    uint32_t zero12; /* 12 */
    uint64_t centerFrequency; /* 16 */
    uint64_t sampleRate; /* 24 */
    uint64_t bandwidth; /* 32 */
    uint64_t bandwidth2; /* 40 */
    uint64_t frequencyOffset; /* 48: always 0 */
    int32_t gain; /* 56 */
    uint64_t fileTime; /* 60: UTC, 100 ns since 1601 (unaligned) */
    uint32_t zero68; /* 68 */
    uint64_t counterTime; /* 72: performance counter, 100 ns */
    uint32_t zero80; /* 80 */
    uint32_t pass84; /* 84 */
    uint64_t pass88; /* 88 */
    uint64_t pass96; /* 96 */
    uint32_t pass104; /* 104 */
    uint8_t pass108[16]; /* 108 */
    uint32_t kind; /* 124 */
    uint32_t count; /* 128: complex samples */
    uint32_t zero132; /* 132 */
    uint64_t samples; /* 136: address of interleaved float I/Q */
} BlockDescriptor;

typedef struct ResamplerStage { /* 24 bytes */
    uint32_t L; /* 0: interpolation factor */
    uint32_t M; /* 4: decimation factor */
    uint32_t T; /* 8: tap count */
    uint32_t zero12; /* 12 */
    const float* taps; /* 16 */
} ResamplerStage;

typedef struct SampleSpan {
    float* samples;
    uint32_t count;
} SampleSpan;

#pragma pack(pop)

/* Host callbacks (addresses travel in the records as u64). */
typedef void (*SdrDeviceListCallback)(uint64_t context, DeviceListRecord* list);
typedef void (*SdrDataCallback)(uint64_t context, BlockDescriptor* block);
typedef void (*SdrStatusCallback)(uint64_t context, StatusBlock* status);

#ifdef __cplusplus
} /* extern "C" */

/* The resampler chain that NewResampler hands out. Counts are in samples; a complex
 * sample is two floats, I then Q. Output never exceeds the capacity given. */
class IResampler {
public:
    virtual uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) = 0;
    virtual uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity) = 0;
    virtual uint32_t processComplex(SampleSpan in, SampleSpan out, uint32_t phase) = 0;
    virtual uint32_t processComplex(SampleSpan in, SampleSpan out) = 0;
    virtual uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) = 0;
    virtual uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity) = 0;
    virtual bool setContinuous(bool continuous) = 0;
    virtual void reset() = 0;

protected:
    ~IResampler() = default; /* released through DeleteResampler */
};

extern "C" {
#else
typedef struct IResampler IResampler;
#endif

SDRTAP_EXPORT int32_t initSdr(const HostInitRecord* in, DriverInfoRecord* out);
SDRTAP_EXPORT int32_t searchSdr(void);
SDRTAP_EXPORT int32_t defineSdrDevice(const char* address, uint8_t index);
SDRTAP_EXPORT int32_t startSdrRecord(const RecordParams* p);
SDRTAP_EXPORT int32_t startSdrScanRecord(const ScanParams* p);
SDRTAP_EXPORT int32_t startSdrScanDemodRecord(const DemodRequest* r);
SDRTAP_EXPORT int32_t stopSdrRecord(uint32_t device, uint32_t channel);
SDRTAP_EXPORT int32_t adjustSdr(AdjustParams* a);
SDRTAP_EXPORT IResampler* NewResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput);
SDRTAP_EXPORT IResampler* NewFloatResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput);
SDRTAP_EXPORT void DeleteResampler(IResampler* r);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KVX_SDRTAP_H */
