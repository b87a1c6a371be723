// The plug-in's exported C functions and its process-wide state.
#include "plugin.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifndef SDRTAP_VERSION_MAJOR
// Fallbacks for a build that sets no version. Only the major number is tested, so a build must
// define all four or none. With these values versionText ends in V2255.255.255.255.
#define SDRTAP_VERSION_MAJOR 255
#define SDRTAP_VERSION_MINOR 255
#define SDRTAP_VERSION_BUILD 255
#define SDRTAP_VERSION_PRIVATE 255
#endif

namespace kvx::sdrtap {

PluginState::PluginState()
{
    // Stored from the private part up to the major number, the order versionText expects.
    version[0] = SDRTAP_VERSION_PRIVATE;
    version[1] = SDRTAP_VERSION_BUILD;
    version[2] = SDRTAP_VERSION_MINOR;
    version[3] = SDRTAP_VERSION_MAJOR;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        resetDeviceSlot(slots[i]);
        // Set after the reset, so that nothing the reset does can change it; later lookups use it
        // to find the slot's list entry.
        slots[i].index = i;
    }
}

PluginState::~PluginState()
{
    // Unload: every helper and worker thread is joined before the state goes away.
    joinHelpers();
    for (DeviceSlot& s : slots)
        closeDevice(s);
}

// The state is built on the first call, and the language guarantees that concurrent first calls
// build it only once.
PluginState& plugin()
{
    static PluginState state;
    return state;
}

// Returns a copy, so that callers can invoke the host's callbacks without holding hostMutex.
HostInitRecord hostRecord()
{
    PluginState& p = plugin();
    std::lock_guard<std::mutex> lock(p.hostMutex);
    return p.host;
}

// True only after a successful initSdr whose record had a nonzero enabled field. The start and
// stop exports test this before anything else.
bool hostEnabled()
{
    PluginState& p = plugin();
    std::lock_guard<std::mutex> lock(p.hostMutex);
    return p.initialised && p.host.enabled != 0;
}

// Reads the copy that updateList publishes, so it never waits for listMutex, which notifyList
// holds during the host's callback. An index of 8 or more gives an empty entry; `present` also
// tells whether the index lies within the current count.
DeviceEntry entrySnapshot(uint32_t index, bool* present)
{
    PluginState& p = plugin();
    std::lock_guard<std::mutex> lock(p.entryMutex);
    if (present)
        *present = index < p.workerList.count && index < 8;
    return index < 8 ? p.workerList.entries[index] : DeviceEntry {};
}

uint32_t listCount()
{
    PluginState& p = plugin();
    std::lock_guard<std::mutex> lock(p.entryMutex);
    return p.workerList.count;
}

// The change is applied to the master list and then copied whole, so snapshot readers never see it
// half done. Locks are taken in the order listMutex, entryMutex; keep that order elsewhere to
// avoid a deadlock.
void updateList(const std::function<void(DeviceListRecord&)>& change)
{
    PluginState& p = plugin();
    std::lock_guard<std::recursive_mutex> lock(p.listMutex);
    change(p.list);
    std::lock_guard<std::mutex> copy(p.entryMutex);
    p.workerList = p.list;
}

void notifyList()
{
    const HostInitRecord h = hostRecord();
    if (h.deviceListCallback == 0)
        return;
    PluginState& p = plugin();
    // Held during the callback so that no other thread alters the list the host is reading. Being
    // recursive, it still lets the callback reach updateList on this thread.
    std::lock_guard<std::recursive_mutex> lock(p.listMutex);
    reinterpret_cast<SdrDeviceListCallback>(h.deviceListCallback)(h.context, &p.list);
}

// ---------------------------------------------------------------- console and status

namespace {
std::mutex g_consoleMutex;
std::function<void(const std::string&)> g_consoleSink;

// Text beyond 1023 characters is cut off by the buffer.
std::string vformat(const char* fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}
}  // namespace

void console(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string line = "[PSR] [UHD] " + vformat(fmt, ap);
    va_end(ap);
    // Formatting is finished before the lock is taken. The sink runs under it, so a sink must not
    // call console or setConsoleSink itself.
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    if (g_consoleSink) {
        g_consoleSink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void setConsoleSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_consoleSink = std::move(sink);
}

void setErrorText(DeviceSlot& s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    // Limits the stored text to 79 characters; the slot's lock is taken only for the final move.
    if (text.size() > 79)
        text.resize(79);
    std::lock_guard<std::mutex> lock(s.errMutex);
    s.errorText = std::move(text);
}

std::string errorText(DeviceSlot& s)
{
    std::lock_guard<std::mutex> lock(s.errMutex);
    return s.errorText;
}

// For replies that must go to the caller's own callback rather than a channel's stored one, such
// as a refused start. The block lives on the stack, so the host may use it only during the
// callback. A null text gives an empty message.
void sendStatus(uint64_t callback, uint64_t context, uint32_t echo, const char* text)
{
    if (callback == 0)
        return;
    StatusBlock b {};
    b.word0 = 1;
    b.word4 = 64;
    b.echo = echo;
    if (text)
        std::snprintf(b.message, sizeof b.message, "%s", text);
    reinterpret_cast<SdrStatusCallback>(callback)(context, &b);
}

// Uses the slot's lasting status block, so a null text repeats the previous message. The channel
// must be below 4.
void reportStatus(DeviceSlot& s, uint32_t channel, const char* text)
{
    ChannelState& c = s.ch[channel];
    s.status.word0 = 1;
    s.status.word4 = 64;
    if (text)
        std::snprintf(s.status.message, sizeof s.status.message, "%s", text);
    // Echo, callback and context must all come from the same parameter set, the scan's or the
    // recording's, whichever the channel is running.
    const bool scan = c.scanning;
    s.status.echo = scan ? c.scan.echo : c.rec.echo;
    const uint64_t cb = scan ? c.scan.statusCallback : c.rec.statusCallback;
    const uint64_t ctx = scan ? c.scan.statusContext : c.rec.statusContext;
    if (cb)
        reinterpret_cast<SdrStatusCallback>(cb)(ctx, &s.status);
}

// ---------------------------------------------------------------- text helpers

void putText(void* record, size_t offset, size_t room, const std::string& text)
{
    if (room == 0)
        return;
    char* dst = static_cast<char*>(record) + offset;
    // One byte is kept for the terminator: a field of 64 holds at most 63 characters, and longer
    // text is cut.
    const size_t n = std::min(text.size(), room - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The bounded length lets a field that fills its whole room without a terminator be read.
std::string getText(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

std::string deviceName(const char* nameField)
{
    std::string name = getText(nameField, 264);
    // Cuts at the last colon only, so "a:b:1" becomes "a:b"; a name without a colon stays whole.
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name.resize(colon);
    if (name.size() > 127)
        name.resize(127);
    return name;
}

void resetPluginForTests()
{
    PluginState& p = plugin();
    for (DeviceSlot& s : p.slots) {
        std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
        closeDevice(s);
        resetDeviceSlot(s);
        s.index = static_cast<uint32_t>(&s - p.slots.data());
    }
    // Helpers are joined before the host record and list are cleared, so a late one cannot fill
    // the list again.
    joinHelpers();
    {
        std::lock_guard<std::mutex> lock(p.hostMutex);
        p.host = HostInitRecord {};
        p.initialised = false;
    }
    updateList([](DeviceListRecord& l) { l = DeviceListRecord {}; });
}

namespace {

// Trailing zero parts are dropped: private 0, build 3, minor 1, major 24 gives "SDR Ettus IP
// driver V2024.1.3". A major number of 0 prints as V0.
std::string versionText(const uint8_t v[4])
{
    // v: private part, build, minor, major.
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%s V%u.", "SDR Ettus IP driver", v[3] == 0 ? 0u : 2000u + v[3]);
    if (v[0] != 0)
        std::snprintf(buf + n, sizeof buf - n, "%u.%u.%u", v[2], v[1], v[0]);
    else if (v[1] != 0)
        std::snprintf(buf + n, sizeof buf - n, "%u.%u", v[2], v[1]);
    else
        std::snprintf(buf + n, sizeof buf - n, "%u", v[2]);
    return buf;
}

bool validDevice(uint32_t device) { return device < 8; }

}  // namespace

}  // namespace kvx::sdrtap

using namespace kvx::sdrtap;

extern "C" {

// Both record versions are checked before anything changes, so a mismatch leaves running devices
// alone. It may be called again, but each successful call stops all devices.
SDRTAP_EXPORT int32_t initSdr(const HostInitRecord* in, DriverInfoRecord* out)
{
    if (in == nullptr || out == nullptr || in->version != 1 || out->version != 2)
        return SDRTAP_ERR_VERSION;
    PluginState& p = plugin();
    // A running worker would be reset under its feet: close every device first.
    for (DeviceSlot& s : p.slots) {
        std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
        closeDevice(s);
        resetDeviceSlot(s);
        s.index = static_cast<uint32_t>(&s - p.slots.data());
    }
    {
        // Taken so that hostRecord never copies a half-written record.
        std::lock_guard<std::mutex> lock(p.hostMutex);
        std::memcpy(&p.host, in, sizeof(HostInitRecord));
        p.initialised = true;
    }
    // Clears everything after the first 12 bytes; the leading fields are assigned explicitly
    // below.
    std::memset(reinterpret_cast<char*>(out) + 12, 0, sizeof(DriverInfoRecord) - 12);
    out->version = 2;
    out->word4 = 3;
    out->word8 = 0x01000000;
    putText(out, offsetof(DriverInfoRecord, name), 64, "Ettus UHD driver");
    putText(out, offsetof(DriverInfoRecord, versionText), 128, versionText(p.version));
    putText(out, offsetof(DriverInfoRecord, description), 256, "Containing Ettus IP/USB streaming driver");
    out->word460 = 0;
    out->word464 = 128;
    return SDRTAP_OK;
}

// SDRTAP_OK does not mean that a device was found: results reach the host through the list
// callback. Without that callback no search is started.
SDRTAP_EXPORT int32_t searchSdr(void)
{
    const HostInitRecord h = hostRecord();
    if (h.deviceListCallback == 0)
        return SDRTAP_OK;
    startHelper([] { searchThread(); }, [] { notifyList(); });
    return SDRTAP_OK;
}

SDRTAP_EXPORT int32_t defineSdrDevice(const char* address, uint8_t index)
{
    // The index wraps at 8 before the upper half is refused: 9 selects slot 1, while 12 becomes 4
    // and is an error.
    const uint32_t idx = index % 8u;
    if (idx >= 4)
        return SDRTAP_ERR_INDEX;
    // The address goes into UHD's device arguments: only a host name or IP literal, and it
    // must fit "addr=%s" in 64 characters.
    if (!validHostText(address))
        return SDRTAP_ERR_INDEX;
    const std::string text = std::string("addr=") + address;
    // "addr=" takes 5 of the 63 usable characters, leaving 58 for the address.
    if (text.size() > 63)
        return SDRTAP_ERR_INDEX;
    PluginState& p = plugin();
    bool ok;
    {
        // Held from the firmware setup to the list update, so two calls cannot interleave their
        // descriptions. It is released before the host is notified.
        std::lock_guard<std::mutex> serial(p.searchSerial);
        setupFirmwareFolder();
        DeviceEntry e {};
        ok = describeDevice(idx, text, true, e);
        // A device that cannot be described still gets a placeholder entry in the list, although
        // the call then returns SDRTAP_ERR_INDEX.
        if (!ok)
            fillNetworkPlaceholder(idx, e);
        updateList([&](DeviceListRecord& l) { l.entries[idx] = e; });
    }
    if (hostRecord().deviceListCallback != 0) {
        startHelper(
            [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                notifyList();
            },
            [] { notifyList(); });
    }
    return ok ? SDRTAP_OK : SDRTAP_ERR_INDEX;
}

SDRTAP_EXPORT int32_t startSdrRecord(const RecordParams* p)
{
    if (!hostEnabled())
        return SDRTAP_ERR_NOT_ENABLED;
    if (p == nullptr || !validDevice(p->device) || p->channel >= 4)
        return SDRTAP_ERR_INDEX;
    DeviceSlot& s = plugin().slots[p->device];
    std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
    if (!isWorkerAlive(s))
        return startWorker(s, p, ModeRecord) ? SDRTAP_OK : SDRTAP_ERR_WORKER_START;
    // A scan on any channel blocks recording on the whole device. The state is tested too, so a
    // scanning flag left on an idle channel does not count.
    for (uint32_t c = 0; c < 4; ++c) {
        if (s.ch[c].state != Idle && s.ch[c].scanning) {
            sendStatus(p->statusCallback, p->statusContext, p->echo, "Can not start recording, stop scanner!");
            return SDRTAP_ERR_OTHER_MODE;
        }
    }
    return startWorker(s, p, ModeRecord) ? SDRTAP_OK : SDRTAP_ERR_WORKER_START;
}

SDRTAP_EXPORT int32_t startSdrScanRecord(const ScanParams* p)
{
    if (!hostEnabled())
        return SDRTAP_ERR_NOT_ENABLED;
    if (p == nullptr || !validDevice(p->device) || p->channel >= 4)
        return SDRTAP_ERR_INDEX;
    // A step no wider than twice the edge margin would never advance the sweep.
    const DeviceEntry e = entrySnapshot(p->device);
    // With an edge margin of 5000, a bandwidth of 10000 is refused and 10001 passes.
    if (p->bandwidth <= 2 * edgeMargin(e, p->sampleRate, p->bandwidth)) {
        sendStatus(p->statusCallback, p->statusContext, p->echo, "Scan step size too small!");
        return SDRTAP_ERR_WORKER_START;
    }
    DeviceSlot& s = plugin().slots[p->device];
    std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
    if (!isWorkerAlive(s))
        return startWorker(s, p, ModeScan) ? SDRTAP_OK : SDRTAP_ERR_WORKER_START;
    ChannelState& c = s.ch[p->channel];
    // A scan already running on this channel is not restarted: it is handed the new parameters. On
    // a live worker, any other situation is refused below.
    if (c.state != Idle && c.scanning) {
        {
            std::lock_guard<std::mutex> hl(s.handMutex);
            ChannelHandover& h = s.hand[p->channel];
            // Copied under handMutex, with the flag set in the same locked section, so the worker
            // cannot see the flag with incomplete parameters. A second call before pickup replaces
            // the first.
            std::memcpy(&h.handover, p, sizeof(ScanParams));
            h.handoverFlag = true;
        }
        signalScan(s);
        return SDRTAP_OK;
    }
    sendStatus(p->statusCallback, p->statusContext, p->echo, "Scanner only exclusively allowed!");
    return SDRTAP_ERR_OTHER_MODE;
}

SDRTAP_EXPORT int32_t startSdrScanDemodRecord(const DemodRequest* r)
{
    if (!hostEnabled())
        return SDRTAP_ERR_NOT_ENABLED;
    if (r == nullptr || !validDevice(r->device))
        return SDRTAP_ERR_INDEX;
    DeviceSlot& s = plugin().slots[r->device];
    std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
    if (!isWorkerAlive(s))
        return SDRTAP_ERR_NOT_RUNNING;
    if (r->channel >= 4)
        return SDRTAP_ERR_INDEX;
    // Demodulation requests only accompany a scan, so a recording channel is answered as not
    // running.
    if (!s.ch[r->channel].scanning)
        return SDRTAP_ERR_NOT_RUNNING;
    {
        std::lock_guard<std::mutex> hl(s.handMutex);
        ChannelHandover& h = s.hand[r->channel];
        // The index advances before the write, so hostWrite names the newest request; after 15 it
        // wraps to 0.
        h.hostWrite = static_cast<uint8_t>((h.hostWrite + 1) % 16);
        h.hostRing[h.hostWrite] = *r;
    }
    signalScan(s);
    return SDRTAP_OK;
}

SDRTAP_EXPORT int32_t stopSdrRecord(uint32_t device, uint32_t channel)
{
    if (!hostEnabled())
        return SDRTAP_ERR_NOT_ENABLED;
    if (!validDevice(device))
        return SDRTAP_ERR_INDEX;
    DeviceSlot& s = plugin().slots[device];
    std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
    // Stopping something that is not running counts as success, so the call can be repeated.
    if (channel >= 4 || !isWorkerAlive(s) || s.ch[channel].state == Idle)
        return SDRTAP_OK;
    uint32_t active = 0;
    for (uint32_t c = 0; c < 4; ++c)
        active += s.ch[c].state != Idle ? 1 : 0;
    // The last active channel takes the whole device down through closeDevice; with others still
    // active, only this channel gets a stop command.
    if (active < 2) {
        closeDevice(s);
        return SDRTAP_OK;
    }
    {
        std::lock_guard<std::mutex> hl(s.handMutex);
        s.hand[channel].command = CmdStop;
    }
    signalCommand(s);
    // The worker itself must not wait here, since it could not act on the command while sleeping
    // in this loop.
    if (std::this_thread::get_id() == s.workerId.load())
        return SDRTAP_OK;  // called from a callback
    // Waits at most 50 times 10 ms, about half a second. SDRTAP_OK is returned even if the channel
    // is not idle by then.
    for (int i = 0; i < 50 && s.ch[channel].state != Idle && isWorkerAlive(s); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return SDRTAP_OK;
}

SDRTAP_EXPORT int32_t adjustSdr(AdjustParams* a)
{
    if (a == nullptr || !validDevice(a->device))
        return SDRTAP_ERR_INDEX;
    DeviceSlot& s = plugin().slots[a->device];
    {
        // The lock covers only the liveness check and is released before the jobs run, so a slow
        // adjustment does not hold up the other exports.
        std::lock_guard<std::recursive_mutex> lock(s.exportMutex);
        if (!isWorkerAlive(s))
            return SDRTAP_ERR_NOT_RUNNING;
    }
    int32_t result = SDRTAP_OK;
    AdjustJob out;
    if (a->readBack == 1) {
        if (a->channel >= 4)
            return SDRTAP_ERR_INDEX;
        AdjustJob job;
        job.kind = AdjustJob::ReadBack;
        job.channel = a->channel;
        // A failed read-back leaves the caller's frequency untouched and the result at SDRTAP_OK.
        if (runAdjust(s, job, out) && out.ok)
            a->frequency = out.hz;
    } else if (a->frequency != kNoFreq) {
        AdjustJob job;
        job.kind = AdjustJob::Frequency;
        job.channel = a->channel;
        job.hz = a->frequency;
        if (!runAdjust(s, job, out) || !out.ok)
            result = SDRTAP_ERR_ADJUST;
    }
    // Gain is handled independently, even after a read-back or a failed frequency change. Either
    // failure makes the result SDRTAP_ERR_ADJUST, so the code does not tell which one failed.
    if (a->gain != kNoGain) {
        AdjustJob job;
        job.kind = AdjustJob::Gain;
        job.channel = a->channel;
        job.db = a->gain;
        if (!runAdjust(s, job, out) || !out.ok)
            result = SDRTAP_ERR_ADJUST;
    }
    return result;
}

}  // extern "C"
