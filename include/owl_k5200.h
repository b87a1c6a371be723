/* Client library of the Owl-k5200 network receiver.
 *
 * A host creates narrowband (port 5556) or wideband (port 5555) client instances, registers
 * them with the receiver's server, sends settings and receives everything the server sends
 * through a table of callbacks. Callbacks run on the instance's own dispatcher thread, one at
 * a time; every pointer handed to a callback is valid only until it returns. The table and
 * the context must stay valid until the instance's Delete function has returned.
 *
 * Handles are checked against the live instances: a null, deleted or foreign handle, or one
 * of the other family, is ignored. No C++ exception leaves these functions: a Create that
 * fails prints why on standard output and returns NULL; a setting whose write fails prints
 * the failure and returns.
 */
#ifndef OWL_K5200_H
#define OWL_K5200_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OWL_K5200_API __attribute__((visibility("default")))
#else
#define OWL_K5200_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a client instance. */
typedef void* OwlK5200Handle;

/* Narrowband callback table: 19 members in this order. A NULL member is skipped. */
typedef struct cOwl_k5200NBClientCallbackInterface {
    void (*OnConnectionGranted)(void* context, const char* text);
    void (*OnConnectionRefused)(void* context, const char* text);
    void (*OnUnit_20_0)(void* context, uint8_t field1, const char* field2);
    void (*OnUnit_20_8)(void* context, const char* field1, const char* field2, const char* field3);
    void (*OnUnit_20_4)(void* context, const char* field1, uint8_t field2, const char* field3);
    void (*OnUnit_27_9)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_27_22)(void* context, uint16_t field1, const char* field2);
    void (*OnUnit_27_19)(void* context, const uint16_t* first, const uint16_t* second, const uint16_t* third,
                         const char* const* texts, uint16_t count);
    void (*OnUnit_27_24)(void* context, uint16_t field1, const char* field2);
    void (*OnUnit_27_26)(void* context, const uint16_t* first, const uint16_t* second, const uint16_t* third,
                         const char* const* texts, uint16_t count);
    void (*OnUnit_27_32)(void* context, const char* field1, uint64_t field2);
    void (*OnUnit_27_34)(void* context, const char* const* texts, const uint32_t* const* values,
                         const uint16_t* valueCounts, uint16_t count);
    void (*OnUnit_27_2)(void* context, uint8_t field1);
    void (*OnUnit_27_68)(void* context, uint64_t field1);
    void (*OnUnit_27_71)(void* context, uint64_t field1);
    void (*OnUnit_33_35)(void* context, uint8_t field1, uint8_t field2);
    void (*OnUnit_34_18)(void* context, uint8_t state, uint32_t streamId, const char* text);
    void (*OnUnit_34_7)(void* context, uint16_t field1, uint8_t field2);
    void (*OnUnit_27_162)(void* context, uint8_t field1, const char* field2);
#ifdef __cplusplus
    cOwl_k5200NBClientCallbackInterface() = default;
    cOwl_k5200NBClientCallbackInterface(const cOwl_k5200NBClientCallbackInterface&) = default;
    OWL_K5200_API cOwl_k5200NBClientCallbackInterface& operator=(const cOwl_k5200NBClientCallbackInterface& other);
    OWL_K5200_API cOwl_k5200NBClientCallbackInterface& operator=(cOwl_k5200NBClientCallbackInterface&& other);
#endif
} cOwl_k5200NBClientCallbackInterface;

/* Wideband callback table: 32 members in this order. A NULL member is skipped. A data frame
 * (units 21_3, 22_3, 24_3) arrives as six scalars and its u16 values with their count. */
typedef struct cOwl_k5200WBClientCallbackInterface {
    void (*OnConnectionGranted)(void* context, const char* text);
    void (*OnConnectionRefused)(void* context, const char* text);
    void (*OnUnit_20_0)(void* context, uint8_t field1, const char* field2);
    void (*OnUnit_20_8)(void* context, const char* field1, const char* field2, const char* field3);
    void (*OnUnit_20_4)(void* context, const char* field1, uint8_t field2, const char* field3);
    void (*OnUnit_28_2)(void* context, uint8_t field1);
    void (*OnUnit_28_17)(void* context, uint64_t field1);
    void (*OnUnit_28_14)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_27_17)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_27_111)(void* context, uint64_t field1, uint64_t field2);
    void (*OnUnit_27_2)(void* context, uint8_t field1);
    void (*OnUnit_27_161)(void* context, const char* field1);
    void (*OnUnit_27_158)(void* context, const char* const* texts, uint16_t count);
    void (*OnUnit_27_22)(void* context, uint16_t field1, const char* field2);
    void (*OnUnit_27_19)(void* context, const uint16_t* first, const uint16_t* second, const uint16_t* third,
                         const char* const* texts, uint16_t count);
    void (*OnUnit_22_10)(void* context, const char* const* texts, uint16_t count);
    void (*OnUnit_22_13)(void* context, const char* field1);
    void (*OnUnit_22_15)(void* context, const char* const* texts, const uint16_t* first, const uint16_t* second,
                         const uint16_t* third, uint16_t count);
    void (*OnUnit_22_18)(void* context, uint16_t field1, const char* field2);
    void (*OnUnit_22_1)(void* context, uint8_t field1);
    void (*OnUnit_22_3)(void* context, uint64_t field1, uint16_t field2, uint64_t field3, uint64_t field4,
                        uint16_t field5, uint16_t field6, const uint16_t* values, uint16_t count);
    void (*OnUnit_22_5)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_22_8)(void* context, uint64_t field1);
    void (*OnUnit_21_1)(void* context, uint8_t field1);
    void (*OnUnit_21_3)(void* context, uint64_t field1, uint16_t field2, uint64_t field3, uint64_t field4,
                        uint16_t field5, uint16_t field6, const uint16_t* values, uint16_t count);
    void (*OnUnit_21_20)(void* context, uint32_t field1);
    void (*OnUnit_21_5)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_21_11)(void* context, uint64_t field1);
    void (*OnUnit_24_5)(void* context, uint64_t field1, uint64_t field2, uint64_t field3);
    void (*OnUnit_24_8)(void* context, uint64_t field1);
    void (*OnUnit_24_1)(void* context, uint8_t field1);
    void (*OnUnit_24_3)(void* context, uint64_t field1, uint16_t field2, uint64_t field3, uint64_t field4,
                        uint16_t field5, uint16_t field6, const uint16_t* values, uint16_t count);
#ifdef __cplusplus
    cOwl_k5200WBClientCallbackInterface() = default;
    cOwl_k5200WBClientCallbackInterface(const cOwl_k5200WBClientCallbackInterface&) = default;
    OWL_K5200_API cOwl_k5200WBClientCallbackInterface& operator=(const cOwl_k5200WBClientCallbackInterface& other);
    OWL_K5200_API cOwl_k5200WBClientCallbackInterface& operator=(cOwl_k5200WBClientCallbackInterface&& other);
#endif
} cOwl_k5200WBClientCallbackInterface;

/* Lifecycle. A NULL table is refused (NULL handle); a NULL host is an empty host name. */
OWL_K5200_API OwlK5200Handle CreateOwl_k5200NBClientInstance(const cOwl_k5200NBClientCallbackInterface* table,
                                                             void* context, const char* host);
OWL_K5200_API OwlK5200Handle CreateOwl_k5200WBClientInstance(const cOwl_k5200WBClientCallbackInterface* table,
                                                             void* context, const char* host);
OWL_K5200_API void DeleteOwl_k5200NBClientInstance(OwlK5200Handle handle);
OWL_K5200_API void DeleteOwl_k5200WBClientInstance(OwlK5200Handle handle);

/* Registration with the server; returns once it is granted, refused or the link has ended.
 * Must not be called from inside a callback of the same instance. */
OWL_K5200_API void NBConnect(OwlK5200Handle handle);
OWL_K5200_API void WBConnect(OwlK5200Handle handle);

/* "1.01T003" for a wideband handle, "" otherwise; the text stays valid while loaded. */
OWL_K5200_API const char* Getversion(OwlK5200Handle handle);

/* Narrowband settings. A NULL text is sent as an empty text. `on` of SetIFAGCActive is sent
 * as given (not folded to 0/1). */
OWL_K5200_API void SetNBSampleActive(OwlK5200Handle handle, bool on);
OWL_K5200_API void SetNBGain(OwlK5200Handle handle, uint16_t value, const char* text);
OWL_K5200_API void SetDemodTypeAndBW(OwlK5200Handle handle, const char* type, uint64_t bandwidth);
OWL_K5200_API void SetFrequency(OwlK5200Handle handle, uint64_t frequency);
OWL_K5200_API void SetBandwidth(OwlK5200Handle handle, uint64_t bandwidth);
OWL_K5200_API void SetIFAGCActive(OwlK5200Handle handle, uint8_t on);
/* Sends the stream request, waits for the server's stream identifier, then switches the
 * stream; returns early (without switching) if the link ends while it waits. */
OWL_K5200_API void SetKTVFStreamingActive(OwlK5200Handle handle, bool on);

/* Wideband settings. `on` of SetDetectionDataActive is sent as given. */
OWL_K5200_API void SetWBSampleActive(OwlK5200Handle handle, bool on);
OWL_K5200_API void SetAGCActive(OwlK5200Handle handle, bool on);
OWL_K5200_API void SetAGCMode(OwlK5200Handle handle, const char* mode);
OWL_K5200_API void SetWBGain(OwlK5200Handle handle, uint16_t value, const char* text);
OWL_K5200_API void SetSamplePeriod(OwlK5200Handle handle, uint64_t period);
OWL_K5200_API void SetFrequencyWindow(OwlK5200Handle handle, uint64_t a, uint64_t b, uint64_t c);
OWL_K5200_API void SetBandwidthResolution(OwlK5200Handle handle, uint64_t a, uint64_t b);
OWL_K5200_API void SetDetectionMode(OwlK5200Handle handle, const char* mode);
OWL_K5200_API void SetDetectionThreshold(OwlK5200Handle handle, uint16_t value, const char* text);
OWL_K5200_API void SetDetectionDataActive(OwlK5200Handle handle, uint8_t on);
OWL_K5200_API void SetDetectionFramePeriod(OwlK5200Handle handle, uint64_t period);
OWL_K5200_API void SetAmplitudeDataActive(OwlK5200Handle handle, bool on);
OWL_K5200_API void SetAveragingFactor(OwlK5200Handle handle, uint32_t factor);
OWL_K5200_API void SetAmplitudeFramePeriod(OwlK5200Handle handle, uint64_t period);
OWL_K5200_API void SetNoiseFloorFramePeriod(OwlK5200Handle handle, uint64_t period);
OWL_K5200_API void SetNoiseFloorDataActive(OwlK5200Handle handle, bool on);

#ifdef __cplusplus
}
#endif

#endif /* OWL_K5200_H */
