// The C face of the library. No exception leaves these functions.
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "client_logic.hpp"
#include "owl_k5200.h"
#include "trace_log.hpp"

using namespace owl_k5200;

namespace {

const char* const kVersion = "1.01T003";
const char* const kEmpty = "";

// Live instances by handle, with their family tag: a deleted or foreign handle is never
// dereferenced.
std::mutex gRegistryMutex;
// The map is never deleted, so static destruction at exit does not take it away from late calls.
// Callers hold gRegistryMutex while they use the reference.
std::unordered_map<const void*, std::uint64_t>& Registry()
{
    static auto* r = new std::unordered_map<const void*, std::uint64_t>();
    return *r;
}

template <class Logic> Logic* Find(OwlK5200Handle handle)
{
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto it = Registry().find(handle);
    // The address and the stored tag are compared before the handle is cast, so a stale pointer is
    // rejected without reading its memory.
    if (it == Registry().end() || it->second != Logic::kTypeTag)
        return nullptr;
    auto* logic = static_cast<Logic*>(handle);
    return logic->TypeTag() == Logic::kTypeTag ? logic : nullptr;
}

// The handle is the Logic pointer itself as void*. It may be cast back only to that same Logic
// type: with this many base classes, a direct cast to a base could give a wrong address. The
// stored tag tells which type that is.
template <class Logic> OwlK5200Handle Add(Logic* logic)
{
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    Registry()[static_cast<void*>(logic)] = Logic::kTypeTag;
    return static_cast<void*>(logic);
}

// Takes the instance out of the registry and gives it to the caller to delete. Of two deletes of
// one handle only the first gets the pointer; the second gets null.
template <class Logic> Logic* Remove(OwlK5200Handle handle, const char* where)
{
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto it = Registry().find(handle);
    if (it == Registry().end() || it->second != Logic::kTypeTag)
        return nullptr;
    auto* logic = static_cast<Logic*>(handle);
    // Deleting from inside one of its own callbacks would join the calling thread.
    if (logic->OnDispatcherThread()) {
        PrintLine(std::string(where) + " -> std::exception : an instance may not be deleted from its own callback");
        // The entry stays registered, so the instance lives on and can still be deleted later from
        // another thread.
        return nullptr;
    }
    // Erased before the caller runs the destructor, so calls made while the link is stopping no
    // longer find the handle. The destructor itself then runs without the registry lock.
    Registry().erase(it);
    return logic;
}

// Constructing a std::string from a null pointer is undefined, so a null text from the host
// becomes an empty one.
std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

void Report(const char* where, const char* what) { PrintLine(std::string(where) + " -> std::exception : " + what); }

// Runs `f` on the instance behind `handle` if it is a live instance of this family; a failed
// write is printed and swallowed.
template <class Logic, class F> void With(OwlK5200Handle handle, const char* where, F&& f)
{
    try {
        Logic* logic = Find<Logic>(handle);
        // A null, deleted or other-family handle is ignored without any printed line; only
        // exceptions are reported.
        if (!logic)
            return;
        f(*logic);
    } catch (const std::exception& e) {
        Report(where, e.what());
    } catch (...) {
        PrintLine(std::string(where) + " -> some exception");
    }
}

template <class Logic, class Table>
OwlK5200Handle Create(const Table* table, void* context, const char* host, const char* where)
{
    if (!table) {
        Report(where, "the callback table may not be a nullptr");
        return nullptr;
    }
    try {
        // The constructor both connects and starts the link, so callbacks may run before the host
        // has received the handle. If it throws, nothing is registered and the result is null.
        return Add(new Logic(Text(host), table, context));
    } catch (const std::exception& e) {
        Report(where, e.what());
    } catch (...) {
        PrintLine(std::string(where) + " -> some exception");
    }
    return nullptr;
}

std::uint8_t Flag(bool on) { return on ? 1 : 0; }

}  // namespace

// Copies the table as raw bytes, so new entries are covered without a change here. That holds only
// while the members are plain values such as function pointers.
cOwl_k5200NBClientCallbackInterface&
cOwl_k5200NBClientCallbackInterface::operator=(const cOwl_k5200NBClientCallbackInterface& other)
{
    // memcpy does not allow overlapping ranges, so self-assignment is skipped.
    if (this != &other)
        std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    return *this;
}
cOwl_k5200NBClientCallbackInterface&
cOwl_k5200NBClientCallbackInterface::operator=(cOwl_k5200NBClientCallbackInterface&& other)
{
    // A move is a plain copy: the source table keeps its entries.
    return *this = static_cast<const cOwl_k5200NBClientCallbackInterface&>(other);
}
cOwl_k5200WBClientCallbackInterface&
cOwl_k5200WBClientCallbackInterface::operator=(const cOwl_k5200WBClientCallbackInterface& other)
{
    if (this != &other)
        std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    return *this;
}
cOwl_k5200WBClientCallbackInterface&
cOwl_k5200WBClientCallbackInterface::operator=(cOwl_k5200WBClientCallbackInterface&& other)
{
    return *this = static_cast<const cOwl_k5200WBClientCallbackInterface&>(other);
}

extern "C" {

OwlK5200Handle CreateOwl_k5200NBClientInstance(const cOwl_k5200NBClientCallbackInterface* table, void* context,
                                               const char* host)
{
    return Create<cOwl_k5200NBClientLogic>(table, context, host, "CreateOwl_k5200NBClientInstance");
}

OwlK5200Handle CreateOwl_k5200WBClientInstance(const cOwl_k5200WBClientCallbackInterface* table, void* context,
                                               const char* host)
{
    return Create<cOwl_k5200WBClientLogic>(table, context, host, "CreateOwl_k5200WBClientInstance");
}

void DeleteOwl_k5200NBClientInstance(OwlK5200Handle handle)
{
    try {
        // Deleting null does nothing, which covers unknown handles and the refused delete from a
        // callback.
        delete Remove<cOwl_k5200NBClientLogic>(handle, "DeleteOwl_k5200NBClientInstance");
    } catch (...) {
    }
}

void DeleteOwl_k5200WBClientInstance(OwlK5200Handle handle)
{
    try {
        delete Remove<cOwl_k5200WBClientLogic>(handle, "DeleteOwl_k5200WBClientInstance");
    } catch (...) {
    }
}

void NBConnect(OwlK5200Handle handle)
{
    // The constructor has already connected the socket; RequestConnection() runs only when the
    // host asks for it here.
    With<cOwl_k5200NBClientLogic>(handle, "NBConnect", [](auto& l) { l.RequestConnection(); });
}

void WBConnect(OwlK5200Handle handle)
{
    With<cOwl_k5200WBClientLogic>(handle, "WBConnect", [](auto& l) { l.RequestConnection(); });
}

const char* Getversion(OwlK5200Handle handle)
{
    try {
        // Searches wideband instances only, so a live narrowband handle gets kEmpty, as a null one
        // does. Both results are static strings that the host must not free.
        return Find<cOwl_k5200WBClientLogic>(handle) ? kVersion : kEmpty;
    } catch (...) {
        return kEmpty;
    }
}

// Narrowband settings.
void SetNBSampleActive(OwlK5200Handle h, bool on)
{
    // `l` is a generic parameter, so the compiler needs the word template before Send. Capturing
    // by reference works because With calls the lambda before it returns.
    With<cOwl_k5200NBClientLogic>(h, "SetNBSampleActive", [&](auto& l) { l.template Send<cUnit_28_1>(Flag(on)); });
}
void SetNBGain(OwlK5200Handle h, uint16_t value, const char* text)
{
    // Text() runs inside the try block of With, so a failed allocation is reported there and does
    // not reach the C caller.
    With<cOwl_k5200NBClientLogic>(h, "SetNBGain", [&](auto& l) { l.template Send<cUnit_27_21>(value, Text(text)); });
}
void SetDemodTypeAndBW(OwlK5200Handle h, const char* type, uint64_t bandwidth)
{
    With<cOwl_k5200NBClientLogic>(h, "SetDemodTypeAndBW",
                                  [&](auto& l) { l.template Send<cUnit_27_31>(Text(type), bandwidth); });
}
void SetFrequency(OwlK5200Handle h, uint64_t frequency)
{
    With<cOwl_k5200NBClientLogic>(h, "SetFrequency", [&](auto& l) { l.template Send<cUnit_27_67>(frequency); });
}
void SetBandwidth(OwlK5200Handle h, uint64_t bandwidth)
{
    With<cOwl_k5200NBClientLogic>(h, "SetBandwidth", [&](auto& l) { l.template Send<cUnit_27_70>(bandwidth); });
}
void SetIFAGCActive(OwlK5200Handle h, uint8_t on)
{
    // The byte is sent as given, so 5 goes out as 5. SetAGCActive sends the same unit type for
    // wideband, but through Flag, as 1 or 0.
    With<cOwl_k5200NBClientLogic>(h, "SetIFAGCActive", [&](auto& l) { l.template Send<cUnit_27_1>(on); });
}
void SetKTVFStreamingActive(OwlK5200Handle h, bool on)
{
    // May block until the server has sent a stream identifier. The exceptions for a call from a
    // callback and for a link that ended are printed by With.
    With<cOwl_k5200NBClientLogic>(h, "SetKTVFStreamingActive", [&](auto& l) { l.SetKTVFStreamingActive(on); });
}

// Wideband settings.
void SetWBSampleActive(OwlK5200Handle h, bool on)
{
    // Uses the same unit type as SetNBSampleActive; the type given to With decides which family's
    // instance sends it.
    With<cOwl_k5200WBClientLogic>(h, "SetWBSampleActive", [&](auto& l) { l.template Send<cUnit_28_1>(Flag(on)); });
}
void SetAGCActive(OwlK5200Handle h, bool on)
{
    With<cOwl_k5200WBClientLogic>(h, "SetAGCActive", [&](auto& l) { l.template Send<cUnit_27_1>(Flag(on)); });
}
void SetAGCMode(OwlK5200Handle h, const char* mode)
{
    With<cOwl_k5200WBClientLogic>(h, "SetAGCMode", [&](auto& l) { l.template Send<cUnit_27_160>(Text(mode)); });
}
void SetWBGain(OwlK5200Handle h, uint16_t value, const char* text)
{
    With<cOwl_k5200WBClientLogic>(h, "SetWBGain", [&](auto& l) { l.template Send<cUnit_27_21>(value, Text(text)); });
}
void SetSamplePeriod(OwlK5200Handle h, uint64_t period)
{
    With<cOwl_k5200WBClientLogic>(h, "SetSamplePeriod", [&](auto& l) { l.template Send<cUnit_28_16>(period); });
}
void SetFrequencyWindow(OwlK5200Handle h, uint64_t a, uint64_t b, uint64_t c)
{
    // The three values go out in the given order, with no check of range or order here.
    With<cOwl_k5200WBClientLogic>(h, "SetFrequencyWindow", [&](auto& l) { l.template Send<cUnit_27_16>(a, b, c); });
}
void SetBandwidthResolution(OwlK5200Handle h, uint64_t a, uint64_t b)
{
    With<cOwl_k5200WBClientLogic>(h, "SetBandwidthResolution", [&](auto& l) { l.template Send<cUnit_27_110>(a, b); });
}
void SetDetectionMode(OwlK5200Handle h, const char* mode)
{
    With<cOwl_k5200WBClientLogic>(h, "SetDetectionMode", [&](auto& l) { l.template Send<cUnit_22_12>(Text(mode)); });
}
void SetDetectionThreshold(OwlK5200Handle h, uint16_t value, const char* text)
{
    With<cOwl_k5200WBClientLogic>(h, "SetDetectionThreshold",
                                  [&](auto& l) { l.template Send<cUnit_22_17>(value, Text(text)); });
}
void SetDetectionDataActive(OwlK5200Handle h, uint8_t on)
{
    // Takes a byte and passes it on unchanged, unlike the amplitude and noise floor switches,
    // which take a bool and send 1 or 0.
    With<cOwl_k5200WBClientLogic>(h, "SetDetectionDataActive", [&](auto& l) { l.template Send<cUnit_22_2>(on); });
}
void SetDetectionFramePeriod(OwlK5200Handle h, uint64_t period)
{
    // Each kind of data has its own group for switch and period: 22 for detection, 21 for
    // amplitude, 24 for noise floor. A period set here leaves the other two alone.
    With<cOwl_k5200WBClientLogic>(h, "SetDetectionFramePeriod", [&](auto& l) { l.template Send<cUnit_22_7>(period); });
}
void SetAmplitudeDataActive(OwlK5200Handle h, bool on)
{
    With<cOwl_k5200WBClientLogic>(h, "SetAmplitudeDataActive", [&](auto& l) { l.template Send<cUnit_21_2>(Flag(on)); });
}
void SetAveragingFactor(OwlK5200Handle h, uint32_t factor)
{
    With<cOwl_k5200WBClientLogic>(h, "SetAveragingFactor", [&](auto& l) { l.template Send<cUnit_21_21>(factor); });
}
void SetAmplitudeFramePeriod(OwlK5200Handle h, uint64_t period)
{
    With<cOwl_k5200WBClientLogic>(h, "SetAmplitudeFramePeriod", [&](auto& l) { l.template Send<cUnit_21_10>(period); });
}
void SetNoiseFloorFramePeriod(OwlK5200Handle h, uint64_t period)
{
    // Like the other setters it returns nothing, so the host learns of a failed send only from the
    // printed line.
    With<cOwl_k5200WBClientLogic>(h, "SetNoiseFloorFramePeriod", [&](auto& l) { l.template Send<cUnit_24_7>(period); });
}
void SetNoiseFloorDataActive(OwlK5200Handle h, bool on)
{
    With<cOwl_k5200WBClientLogic>(h, "SetNoiseFloorDataActive",
                                  [&](auto& l) { l.template Send<cUnit_24_2>(Flag(on)); });
}

}  // extern "C"
