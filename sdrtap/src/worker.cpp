// The device worker: one thread per radio in use, owning the radio and its channels.
#include "plugin.hpp"

#include <platform/clock.hpp>

#include <cmath>
#include <cstring>

namespace kvx::sdrtap {

// Uses the steady clock, so a change of the system time cannot shorten or stretch the no-data
// deadlines.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(kvx::platform::currentClock().steadyNow().time_since_epoch()).count();
}

namespace {

enum class Wake { Timeout, Stop, Command, Scan };

// Returns one event per call, in the order stop, command, scan; those not returned stay set for
// the next call. An adjust request is reported beside the result, so it comes through with any of
// them, and alone it yields Timeout and receiving goes on.
Wake waitEvents(DeviceSlot& s, int ms, bool& adjust)
{
    std::unique_lock<std::mutex> l(s.evMutex);
    auto any = [&] { return s.evStop || s.evCommand || s.evScan || s.evAdjust; };
    // With ms = 0 this only polls. An event set before the call is seen without waiting.
    if (ms > 0 && !any())
        s.evCv.wait_for(l, std::chrono::milliseconds(ms), any);
    adjust = s.evAdjust;
    s.evAdjust = false;
    // The stop flag is left set here; startWorker, closeDevice and resetDeviceSlot clear it.
    if (s.evStop)
        return Wake::Stop;
    if (s.evCommand) {
        s.evCommand = false;
        return Wake::Command;
    }
    if (s.evScan) {
        s.evScan = false;
        return Wake::Scan;
    }
    return Wake::Timeout;
}

// Reads and clears in one locked step, so a command staged afterwards is kept for the next pass.
uint32_t takeCommand(DeviceSlot& s, uint32_t c)
{
    std::lock_guard<std::mutex> l(s.handMutex);
    const uint32_t cmd = s.hand[c].command;
    s.hand[c].command = CmdNone;
    return cmd;
}

// Copies the job out, works on it without the lock, and writes it back with done set, since the
// radio calls can be slow. runAdjust holds adjSerial meanwhile, so no other job replaces this one.
void serveAdjust(DeviceSlot& s)
{
    AdjustJob job;
    {
        std::lock_guard<std::mutex> l(s.adjMutex);
        if (!s.adj.pending)
            return;
        job = s.adj;
    }
    // Failure is the default, so a channel number of 4 or more still gets an answer and the caller
    // does not wait in vain.
    job.ok = false;
    if (job.channel < 4) {
        switch (job.kind) {
        case AdjustJob::Frequency:
            job.ok = setChannelFrequency(s, job.channel, job.hz);
            break;
        case AdjustJob::Gain:
            job.ok = setChannelGain(s, job.channel, job.db);
            break;
        case AdjustJob::ReadBack:
            // Reads back the frequency kept in the channel's record parameters; the radio is not
            // asked.
            job.hz = s.ch[job.channel].rec.centerFrequency;
            job.ok = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> l(s.adjMutex);
        s.adj = job;
        s.adj.pending = false;
        s.adj.done = true;
    }
    s.adjCv.notify_all();
}

// A start that was accepted but could not open its channel tells the host once.
void reportFailedStart(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    // A channel that fails to open can stay Prepared and is tried again on later passes while
    // another channel keeps the worker running. The flag prevents a message on each try;
    // resetChannel clears it.
    if (ch.startFailReported)
        return;
    ch.startFailReported = true;
    reportStatus(s, c, errorText(s).c_str());
}

// Prepares the starts staged before the thread began, then loops over events and channel steps
// until a stop arrives or no channel is active, and finally releases everything. The radio is
// opened, used and dropped on this thread.
void sdrWorker(DeviceSlot* slot)
{
    DeviceSlot& s = *slot;
    s.workerId = std::this_thread::get_id();
    for (ChannelState& c : s.ch)
        c.state = Idle;
    s.rx.assign(kMaxBlock, Sample {});

    bool any = false;
    for (uint32_t c = 0; c < 4; ++c) {
        uint32_t cmd;
        {
            std::lock_guard<std::mutex> l(s.handMutex);
            // Only looks at the command; prepareChannel clears it once it has taken over the
            // parameters.
            cmd = s.hand[c].command;
        }
        if (cmd == CmdStart && prepareChannel(s, c))
            any = true;
    }
    if (any) {
        // Zero means poll without sleeping, used while samples are waiting or after a command or
        // scan event. Otherwise the 1 ms wait keeps an idle loop from spinning.
        int waitMs = 1;
        for (;;) {
            bool adjust = false;
            const Wake w = waitEvents(s, waitMs, adjust);
            // Served before the stop test, so that a caller waiting in runAdjust gets a real
            // answer even when the worker is about to end.
            if (adjust)
                serveAdjust(s);
            if (w == Wake::Stop)
                break;
            // The ordinary working pass: no event is waiting, so each channel moves one step
            // according to its state. The channels share this thread, so a slow step delays the
            // others.
            if (w == Wake::Timeout) {
                s.morePending = false;
                bool active = false;
                for (uint32_t c = 0; c < 4; ++c) {
                    switch (s.ch[c].state.load()) {
                    case Prepared: {
                        const bool ok = openChannel(s, c);
                        if (!ok)
                            reportFailedStart(s, c);
                        active |= ok;
                        break;
                    }
                    case Tuning:
                        active |= tuneStep(s, c);
                        break;
                    case Receiving: {
                        bool pending = false;
                        active |= receiveStep(s, c, pending);
                        s.morePending |= pending;
                        break;
                    }
                    default:
                        break;
                    }
                }
                // With no channel left to serve the worker ends by itself, and the next start
                // creates a new thread.
                if (!active)
                    break;
                waitMs = s.morePending ? 0 : 1;
            } else if (w == Wake::Command) {
                bool active = false;
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t cmd = takeCommand(s, c);
                    // A start first closes whatever runs on the channel, so new parameters replace
                    // the old recording. Any other command just closes it.
                    if (cmd == CmdStart) {
                        closeChannel(s, c);
                        if (prepareChannel(s, c) && !openChannel(s, c)) {
                            reportFailedStart(s, c);
                            closeChannel(s, c);
                        }
                    } else if (cmd != CmdNone) {
                        closeChannel(s, c);
                    }
                    // Prepared, Tuning and Receiving all count. Once the last channel is idle, the
                    // worker ends.
                    active |= s.ch[c].state != Idle;
                }
                if (!active)
                    break;
                waitMs = 0;
            } else {
                serveScanEvent(s);
                waitMs = 0;
            }
        }
    }

    for (uint32_t c = 0; c < 4; ++c) {
        closeChannel(s, c);
        // A command that arrived too late to be served is dropped here, so it cannot remain for
        // the next worker.
        std::lock_guard<std::mutex> l(s.handMutex);
        s.hand[c].command = CmdNone;
    }
    if (s.radio)
        s.radio->radio.reset();  // the next open creates the radio anew
    s.loSet = false;
    s.loFreq = s.loSpan = 0;
    // closeChannel preserves the retry count for restarts; this full reset clears it, so the next
    // worker counts from zero.
    for (ChannelState& c : s.ch)
        resetChannel(c);
    {
        std::lock_guard<std::mutex> l(s.adjMutex);
        // Closing and answering a pending job happen under one lock. runAdjust tests adjClosed
        // under the same lock, so a job is either finished here or refused there, and no caller
        // waits for a thread that has gone.
        s.adjClosed = true;
        if (s.adj.pending) {
            s.adj.pending = false;
            s.adj.done = true;
            s.adj.ok = false;
        }
    }
    s.adjCv.notify_all();
    {
        // Set under evMutex because closeDevice tests it there before sleeping; without the lock
        // the wake-up could fall between its test and its wait.
        std::lock_guard<std::mutex> l(s.evMutex);
        s.done = true;
    }
    s.evCv.notify_all();
}

// Antenna by the option value (see the entry's "Antenna: Use RX2 instead RX/TX" option).
// Returns false when a record channel has no antenna to use.
bool chooseAntenna(DeviceSlot& s, uint32_t c, const uint64_t options[4], bool record)
{
    // The option is found by its text, not by position, and without a match the value stays 0.
    // Value 0 prefers TX/RX, then the first antenna; 1 prefers RX2, then the second; larger values
    // index the list directly.
    const DeviceEntry e = entrySnapshot(s.index);
    uint64_t value = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(e.optionCount, 4); ++i)
        if (getText(e.options[i].text, 32) == kAntennaOption)
            value = options[i];
    const std::vector<std::string>& ant = s.radio->caps[c].antennas;
    auto has = [&](const char* a) { return std::find(ant.begin(), ant.end(), a) != ant.end(); };
    std::string pick;
    if (value == 0)
        pick = has("TX/RX") ? "TX/RX" : (ant.empty() ? "" : ant[0]);
    else if (value == 1)
        pick = has("RX2") ? "RX2" : (ant.size() >= 2 ? ant[1] : "");
    else if (ant.size() > value)
        pick = ant[value];
    else if (record)
        pick = ant.empty() ? "" : ant[0];
    // With nothing picked, the radio mostly keeps its present antenna and the call succeeds: value
    // 1 on a radio whose only antenna is not RX2 changes nothing. It fails only for a record
    // channel with value 2 or more and an empty list.
    if (pick.empty())
        return !(record && value >= 2 && ant.empty());
    s.radio->radio->setRxAntenna(pick, c);
    return true;
}

// Replaces the channel's stream, dropping the old one before asking for the new. "fc32" makes UHD
// write complex floats, as the receive buffer expects, while "sc16" keeps 16-bit integers on the
// link.
bool openStream(DeviceSlot& s, uint32_t c, const char* addr)
{
    ChannelState& ch = s.ch[c];
    ch.stream->streamer.reset();
    ch.stream->args = StreamArgs {};
    ch.stream->args.cpuFormat = "fc32";
    ch.stream->args.wireFormat = "sc16";
    ch.stream->args.channels = {c};
    ch.stream->streamer = s.radio->radio->rxStream(ch.stream->args);
    if (!ch.stream->streamer) {
        setErrorText(s, "%s:RX:%u:Can not create stream!", addr, c + 1);
        return false;
    }
    // receiveStep passes a single buffer to recv, so a stream with any other channel count cannot
    // be used.
    if (ch.stream->streamer->numChannels() != 1) {
        setErrorText(s, "%s:RX:%u:Stream channel error!", addr, c + 1);
        ch.stream->streamer.reset();
        return false;
    }
    return true;
}

// Builds the address from the device entry, opens the radio and reads what its channels can do.
// All channels of the slot then share this one radio, so only the first to open gets here.
bool openRadio(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    bool present = false;
    const DeviceEntry e = entrySnapshot(s.index, &present);
    if (!present) {
        setErrorText(s, "Unknown device");
        return false;
    }
    std::string addr;
    switch (e.kind) {
    case SDRTAP_KIND_USB:
        addr = "type=b200,serial=" + getText(e.usbSerial, 256);
        break;
    case SDRTAP_KIND_NET:
        addr = "addr=" + getText(e.address, 256);
        break;
    case SDRTAP_KIND_NET_PLACEHOLDER: {
        std::string host;
        // With bit 15 set, the host comes from the name in the channel's parameters. Otherwise it
        // is the part of the display name between angle brackets: "Radio <myhost>" gives "myhost".
        // If the closing bracket is missing, the rest of the name is taken.
        if (e.flags & (1u << 15)) {
            host = getText(ch.scanning ? ch.scan.name : ch.rec.name, 264);
        } else {
            const std::string name = getText(e.displayName, 128);
            const size_t lt = name.find('<');
            if (lt != std::string::npos) {
                const size_t gt = name.find('>', lt + 1);
                host = name.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
            }
        }
        // The host's text must not add device arguments of its own.
        if (host.empty() || !validHostText(host.c_str())) {
            setErrorText(s, "Can not get IP-Address");
            return false;
        }
        addr = "addr=" + host;
        break;
    }
    default:
        setErrorText(s, "Unknown device type");
        return false;
    }
    // The limit applies to the bare address. The frame counts are appended only in the open call
    // and do not appear in s.radio->address or in error texts.
    if (addr.size() > 63) {
        setErrorText(s, "Address too long");
        return false;
    }
    // Stored before the open, so that an error text written after an exception can already name
    // the device.
    s.radio->address = addr;
    setupFirmwareFolder();
    std::shared_ptr<IRadio> radio = radioBackend()->open(addr + ",num_recv_frames=32,num_send_frames=32");
    if (!radio) {
        setErrorText(s, "Out of memory");
        return false;
    }
    radio->setRxIqBalanceAuto(false);
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(radio->rxChannelCount(), 4));
    for (uint32_t k = 0; k < count; ++k) {
        ChannelCaps& cap = s.radio->caps[k];
        cap.antennas = radio->rxAntennas(k);
        cap.freq = radio->rxFrontendFreqRange(k);
        cap.rates = radio->rxRates(k);
        cap.gain = radio->rxGainRange(k);
        cap.bandwidth = radio->rxBandwidthRange(k);
        // Clock sources belong to the board, so they are read once for channel 0 and copied to the
        // others.
        cap.clockSources = k == 0 ? radio->clockSources(0) : s.radio->caps[0].clockSources;
        if (k == 0 && std::find(cap.clockSources.begin(), cap.clockSources.end(), "internal") != cap.clockSources.end())
            radio->setClockSource("internal");
    }
    // The radio is stored last. If reading the capabilities throws, s.radio->radio stays empty and
    // a later openChannel starts over instead of using half-filled data.
    s.radio->channels = count;
    s.radio->radio = std::move(radio);
    return true;
}

// With a range of 0 to 76 a request of 90 becomes 76; without a range the request passes
// unchanged. The inner max is needed because std::clamp must not get an upper bound below the
// lower one.
int32_t clampGain(const RangeList& g, int32_t db)
{
    if (g.empty())
        return db;
    const int32_t lo = static_cast<int32_t>(rangesStart(g)), hi = static_cast<int32_t>(rangesStop(g));
    return std::clamp(db, lo, std::max(lo, hi));
}

}  // namespace

// ---------------------------------------------------------------- slot and channel records

void resetChannel(ChannelState& c)
{
    // Leaves rsOut and block alone: closeChannel frees them and prepareChannel sizes them.
    c.state = Idle;
    c.scanning = false;
    c.bd = BlockDescriptor {};
    c.stream.reset();
    c.rec = RecordParams {};
    c.scan = ScanParams {};
    c.sweepEnd = false;
    c.sweepFreq = 0;
    for (DemodRequest& r : c.workerRing)
        r = DemodRequest {};
    c.workerWrite = 15;
    c.settle = 0;
    c.resampler.reset();
    c.resampledFill = 0;
    c.rsOutRate = c.rsInRate = 0;
    c.rsRatio = 0;
    c.rsMaxTaps = 0;
    c.carry.clear();
    c.carryCount = 0;
    c.directFill = 0;
    c.noDataDeadlineMs = 0;
    c.noDataRetries = 0;
    c.startFailReported = false;
}

void resetDeviceSlot(DeviceSlot& s)
{
    // Only for a slot without a worker (closeDevice first).
    {
        // Each mutex is taken and released on its own here, so resetting a slot never holds two of
        // them at once.
        std::lock_guard<std::mutex> l(s.evMutex);
        s.evStop = s.evCommand = s.evScan = s.evAdjust = false;
    }
    for (ChannelState& c : s.ch)
        resetChannel(c);
    {
        std::lock_guard<std::mutex> l(s.handMutex);
        for (ChannelHandover& h : s.hand)
            h = ChannelHandover {};
    }
    s.loSet = false;
    s.loFreq = s.loSpan = 0;
    // Drops the handle with its address and capabilities, where the end of a worker drops only the
    // radio inside it.
    s.radio.reset();
    {
        std::lock_guard<std::mutex> l(s.errMutex);
        s.errorText.clear();
    }
    s.status = StatusBlock {};
    s.lastFileTime = s.lastCounterTime = 0;
    s.rx.clear();
    s.rx.shrink_to_fit();
    s.scale = 0;
    s.rxTimeout = 0;
    s.morePending = false;
}

// Stage the command in s.hand before calling this. One flag serves all four channels, because the
// worker goes through all of them, so several signals may merge into one wake-up without losing a
// command.
void signalCommand(DeviceSlot& s)
{
    {
        std::lock_guard<std::mutex> l(s.evMutex);
        s.evCommand = true;
    }
    s.evCv.notify_all();
}

void signalScan(DeviceSlot& s)
{
    {
        std::lock_guard<std::mutex> l(s.evMutex);
        s.evScan = true;
    }
    s.evCv.notify_all();
}

bool channelActive(DeviceSlot& s, uint32_t c) { return s.ch[c].state != Idle; }

// ---------------------------------------------------------------- start and stop

bool startWorker(DeviceSlot& s, const void* params, StartMode mode)
{
    const uint32_t c = mode == ModeRecord ? static_cast<const RecordParams*>(params)->channel
                                          : static_cast<const ScanParams*>(params)->channel;
    // Checked before anything is staged, as the channel number indexes the four handover records.
    if (c >= 4)
        return false;
    std::string name;
    {
        std::lock_guard<std::mutex> l(s.handMutex);
        // The start is staged before it is known whether a worker runs: a running one finds it on
        // the command event, a new one in its first pass. The paths that refuse the start must
        // withdraw it.
        ChannelHandover& h = s.hand[c];
        if (mode == ModeRecord) {
            std::memcpy(&h.stagedRec, params, sizeof(RecordParams));
            name = deviceName(h.stagedRec.name);
        } else {
            std::memcpy(&h.stagedScan, params, sizeof(ScanParams));
            name = deviceName(h.stagedScan.name);
        }
        h.command = CmdStart;
        h.startMode = mode;
    }
    auto withdraw = [&] {
        std::lock_guard<std::mutex> l(s.handMutex);
        s.hand[c].command = CmdNone;
    };
    // This call also joins a worker that has finished, which matters for the new thread below:
    // assigning to a std::thread that is still joinable terminates the program.
    if (isWorkerAlive(s)) {
        if (mode == ModeRecord) {
            signalCommand(s);
            return true;
        }
        withdraw();  // a scan never joins a running worker: do not leave the start staged
        // A channel that is already in use is refused without a message; the status goes out only
        // when another channel keeps the device busy.
        if (s.ch[c].state != Idle)
            return false;
        const ScanParams* p = static_cast<const ScanParams*>(params);
        sendStatus(p->statusCallback, p->statusContext, p->echo, "Scanner only exclusively allowed!");
        return false;
    }
    if (name.size() < 7) {
        withdraw();
        return false;
    }
    {
        std::lock_guard<std::mutex> l(s.evMutex);
        // Clears what an earlier run left behind while no worker can see it. A stop flag still set
        // would end the new worker on its first wait.
        s.evStop = s.evCommand = s.evScan = s.evAdjust = false;
        s.done = false;
    }
    {
        std::lock_guard<std::mutex> l(s.adjMutex);
        s.adjClosed = false;
        s.adj = AdjustJob {};
    }
    try {
        s.worker = std::thread(sdrWorker, &s);
    } catch (const std::exception&) {
        // Without a thread nobody would answer an adjust job, so the slot is marked as finished
        // and closed, and runAdjust returns false instead of waiting.
        s.done = true;
        {
            std::lock_guard<std::mutex> l(s.adjMutex);
            s.adjClosed = true;
        }
        closeDevice(s);
        return false;
    }
    return true;
}

// Besides answering, this cleans up after a worker that ended by itself by joining its thread. It
// takes evMutex, so the caller must not hold it.
bool isWorkerAlive(DeviceSlot& s)
{
    if (!s.worker.joinable())
        return false;
    if (!s.done)
        return true;
    // A thread cannot join itself, so the join is left to a later call from another thread.
    if (s.worker.get_id() == std::this_thread::get_id())
        return false;  // ending, inside a callback
    s.worker.join();
    s.workerId = std::thread::id {};
    std::lock_guard<std::mutex> l(s.evMutex);
    s.evCommand = s.evScan = s.evAdjust = false;
    return false;
}

// Returns once the worker has ended, except when called on the worker itself. The caller must hold
// neither evMutex, handMutex nor adjMutex, because the worker needs them to finish.
void closeDevice(DeviceSlot& s)
{
    if (s.worker.joinable()) {
        {
            std::lock_guard<std::mutex> l(s.evMutex);
            s.evStop = true;
        }
        s.evCv.notify_all();
        // From a host callback on the worker itself: it ends when the callback returns.
        if (s.worker.get_id() == std::this_thread::get_id())
            return;
        {
            std::unique_lock<std::mutex> l(s.evMutex);
            // The 5 s only decide when the message is written; the join below waits for as long as
            // it takes.
            if (!s.evCv.wait_for(l, std::chrono::seconds(5), [&] { return s.done.load(); }))
                console("Device %u: worker did not end within 5 s, still waiting.\n", s.index);
        }
        // Never free what a running worker still uses.
        s.worker.join();
        s.workerId = std::thread::id {};
    }
    {
        std::lock_guard<std::mutex> l(s.evMutex);
        s.evStop = s.evCommand = s.evScan = s.evAdjust = false;
    }
    for (ChannelState& c : s.ch) {
        c.resampler.reset();
        c.rsOutRate = c.rsInRate = 0;
        c.rsRatio = 0;
    }
    std::lock_guard<std::mutex> l(s.handMutex);
    for (ChannelHandover& h : s.hand)
        h.stagedRec = RecordParams {};
}

// Hands a job to the worker and waits for the answer, so that radio settings are changed on the
// worker's thread only. A true result means that the job was answered; whether it succeeded is in
// result.ok.
bool runAdjust(DeviceSlot& s, AdjustJob job, AdjustJob& result)
{
    // Held until the result has been copied, so a second caller cannot replace s.adj before the
    // first has read its answer.
    std::lock_guard<std::mutex> serial(s.adjSerial);
    if (std::this_thread::get_id() == s.workerId.load()) {
        // From a host callback on the worker: the worker is here, do it now.
        {
            std::lock_guard<std::mutex> l(s.adjMutex);
            s.adj = job;
            s.adj.pending = true;
        }
        serveAdjust(s);
        std::lock_guard<std::mutex> l(s.adjMutex);
        result = s.adj;
        return true;
    }
    {
        std::lock_guard<std::mutex> l(s.adjMutex);
        if (s.adjClosed)
            return false;
        s.adj = job;
        s.adj.pending = true;
        // Without this the wait below could return at once with the outcome of the previous job.
        s.adj.done = false;
    }
    {
        std::lock_guard<std::mutex> l(s.evMutex);
        // Raised only after the job is in place, so the worker finds it when it wakes.
        s.evAdjust = true;
    }
    s.evCv.notify_all();
    std::unique_lock<std::mutex> l(s.adjMutex);
    // Has no timeout. It relies on serveAdjust or the end of the worker to set done.
    s.adjCv.wait(l, [&] { return s.adj.done; });
    result = s.adj;
    return true;
}

// ---------------------------------------------------------------- channel set-up

bool prepareChannel(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    // Resetting the channel would lose the count, and repeated no-data restarts would never reach
    // the step that reconnects the radio.
    const uint8_t retries = ch.noDataRetries;
    resetChannel(ch);
    ch.sweepFreq = kNoFreq;
    ch.noDataRetries = retries;

    uint8_t mode;
    RecordParams rec {};
    ScanParams scan {};
    const char* refused = nullptr;
    uint64_t cb = 0, ctx = 0;
    uint32_t echo = 0;
    {
        std::lock_guard<std::mutex> l(s.handMutex);
        ChannelHandover& h = s.hand[c];
        mode = h.startMode;
        if (mode == ModeScan) {
            // The callback and echo are copied out first, since wiping the staged block would lose
            // the only way to tell the host.
            if (h.stagedScan.version != 2) {
                refused = "Unsupported scan parameter version";
                cb = h.stagedScan.statusCallback;
                ctx = h.stagedScan.statusContext;
                echo = h.stagedScan.echo;
                h.stagedScan = ScanParams {};
                h.command = CmdNone;
                h.startMode = ModeRecord;
            } else {
                // Takes the parameters and empties the staged copy in one locked step; the slower
                // set-up below works on the local copy without the lock.
                scan = h.stagedScan;
                h.stagedScan = ScanParams {};
                for (DemodRequest& r : h.hostRing)
                    r = DemodRequest {};
                h.hostWrite = 15;
            }
        } else if (h.stagedRec.version != 6) {
            refused = "Unsupported record parameter version";
            cb = h.stagedRec.statusCallback;
            ctx = h.stagedRec.statusContext;
            echo = h.stagedRec.echo;
            h.stagedRec = RecordParams {};
            h.command = CmdNone;
        } else {
            rec = h.stagedRec;
            h.stagedRec = RecordParams {};
        }
    }
    if (refused) {
        // Accepted by the export, so the host hears of the refusal here (outside the lock).
        sendStatus(cb, ctx, echo, refused);
        return false;
    }

    BlockDescriptor& bd = ch.bd;
    bd = BlockDescriptor {};
    bd.word0 = 5;
    bd.channel = c;
    uint32_t device;
    if (mode == ModeScan) {
        ch.scanning = true;
        ch.scan = scan;
        device = scan.device;
        bd.echo = scan.echo;
        bd.centerFrequency = 0;
        // A scan starts with no known rate, gain or centre frequency, so rate and gain get their
        // "none" markers and the frequency is zero.
        bd.sampleRate = kNoFreq;
        bd.gain = kNoGain;
        bd.kind = SDRTAP_BLOCK_SWEEP;
        bd.count = 0;
        for (DemodRequest& r : ch.workerRing)
            r = DemodRequest {};
        ch.workerWrite = 15;
        ch.sweepEnd = false;
    } else {
        ch.scanning = false;
        ch.rec = rec;
        device = rec.device;
        bd.echo = rec.echo;
        bd.centerFrequency = rec.centerFrequency;
        bd.sampleRate = rec.sampleRate;
        bd.bandwidth = rec.bandwidth;
        bd.gain = rec.gain;
        bd.kind = SDRTAP_BLOCK_RECORD;
        // Limited to the size of ch.block. deliverDirect fills blocks up to this same bound, so
        // its copy stays inside the buffer.
        bd.count = std::min(rec.blockLength, kMaxBlock);
        bool use = false;
        if (findResamplerRate(s, c, bd.sampleRate, use)) {
            if (!buildChannelResampler(s, c, bd.sampleRate))
                return false;
            if (ch.resampler)
                bd.sampleRate = ch.rsOutRate;
        }
    }
    try {
        // The size of carry also limits how many left-over samples deliverResampled keeps. If any
        // of these allocations fails, the channel stays Idle, since the state changes only further
        // down.
        ch.carry.assign(kCarry, Sample {});
        if (ch.rsOut.size() != kResampledOut)
            ch.rsOut.assign(kResampledOut, Sample {});
        if (ch.block.size() != kMaxBlock)
            ch.block.assign(kMaxBlock, Sample {});
    } catch (const std::bad_alloc&) {
        return false;
    }
    bd.samples = reinterpret_cast<uint64_t>(ch.block.data());
    ch.directFill = 0;
    ch.state = Prepared;
    s.scale = 20.0f;
    bool present = false;
    const DeviceEntry e = entrySnapshot(device, &present);
    // Known devices that are not USB wait 2 ms per receive, all others 10 ms. The worker serves
    // its channels in turn, so four silent channels cost about 8 ms per pass at the shorter wait.
    s.rxTimeout = present && e.kind != SDRTAP_KIND_USB ? 0.002 : 0.01;
    std::lock_guard<std::mutex> l(s.handMutex);
    s.hand[c].command = CmdNone;
    return true;
}

// Opens the radio if needed, sets gain, antenna, frequency and rate, then creates the stream. A
// record channel ends up Receiving, a scan goes to Tuning. On failure the reason is normally left
// in the error text for reportFailedStart.
bool openChannel(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    try {
        if (!s.radio)
            s.radio = std::make_unique<RadioHandle>();
        if (!ch.stream)
            ch.stream = std::make_unique<StreamHolder>();
        if (!s.radio->radio && !openRadio(s, c))
            return false;
        const char* addr = s.radio->address.c_str();
        IRadio& radio = *s.radio->radio;
        if (c >= s.radio->channels) {
            setErrorText(s, "%s: Can not start record on channel: %u/%u", addr, c + 1, s.radio->channels);
            return false;
        }
        // With no other channel in use, the stored LO setting is forgotten, so tuning is not tied
        // to an earlier run.
        bool other = false;
        for (uint32_t k = 0; k < 4; ++k)
            if (k != c && s.ch[k].state != Idle)
                other = true;
        if (!other)
            s.loSet = false;
        const ChannelCaps& caps = s.radio->caps[c];

        if (!ch.scanning) {
            const int32_t g = clampGain(caps.gain, ch.rec.gain);
            // Automatic gain goes off first, so that the radio keeps the value set next. The gain
            // is then read back, and blocks report what the radio chose, cut to whole dB.
            radio.setRxAgc(false, c);
            radio.setRxGain(g, c);
            ch.bd.gain = static_cast<int32_t>(radio.rxGain(c));
            if (!chooseAntenna(s, c, ch.rec.options, true)) {
                setErrorText(s, "%s:RX:%u:No antenna", addr, c + 1);
                return false;
            }
            bool use = false;
            if (findResamplerRate(s, c, ch.bd.sampleRate, use)) {
                if (!buildChannelResampler(s, c, ch.bd.sampleRate)) {
                    setErrorText(s, "%s:RX:%u: Out of memory!", addr, c + 1);
                    return false;
                }
            } else if (ch.resampler) {
                ch.resampler->setContinuous(false);
                ch.resampler->setContinuous(true);
            }
            ch.resampledFill = 0;
            ch.bd.frequencyOffset = 0;
            const uint64_t want = ch.rec.centerFrequency + ch.bd.frequencyOffset;
            if (caps.freq.empty()) {
                setErrorText(s, "%s:RX:%u:Frequency is not supported", addr, c + 1);
                return false;
            }
            // Takes the first range containing the frequency, both ends included. A frequency in a
            // gap between two ranges is refused.
            const Range* range = nullptr;
            for (const Range& r : caps.freq)
                if (r.start <= static_cast<double>(want) && static_cast<double>(want) <= r.stop) {
                    range = &r;
                    break;
                }
            if (range == nullptr) {
                setErrorText(s, "%s:RX:%u:Frequency range is: %lli to %lli Hz", addr, c + 1,
                             static_cast<long long>(caps.freq.front().start),
                             static_cast<long long>(caps.freq.front().stop));
                return false;
            }
            double f = static_cast<double>(want);
            // Moves to the nearest step: 100,010,000 Hz with a step of 25,000 is 4000.4 steps and
            // becomes 100,000,000 Hz. A step of zero means no grid and would divide by zero.
            if (range->step != 0)
                f = std::round(f / range->step) * range->step;
            TuneRequest req;
            if (!buildTuneRequest(s, c, static_cast<uint64_t>(f), req))
                return false;
            radio.setRxFreq(req, c);
            const double rb = radio.rxFreq(c);
            // Allows one step plus 1 Hz of difference, which covers the radio's own rounding; with
            // a step of zero only 1 Hz remains.
            if (std::abs(rb - f) > range->step + 1) {
                setErrorText(s, "%s:RX:%u:Frequency %.1f is not supported", addr, c + 1, f);
                return false;
            }
            // With a resampler the radio runs at the resampler's input rate, and the host still
            // gets blocks at the output rate.
            const double rate =
                ch.resampler ? static_cast<double>(ch.rsInRate) : static_cast<double>(ch.rec.sampleRate);
            radio.setRxRate(rate, c);
            // Blocks carry the rate asked for: a radio that chose another must not record.
            const double got = radio.rxRate(c);
            if (std::abs(got - rate) >= 0.5) {
                setErrorText(s, "%s:RX:%u:Sample rate error: %.2f/%.2f Hz", addr, c + 1, got, rate);
                return false;
            }
            if (!openStream(s, c, addr))
                return false;
            ch.noDataDeadlineMs = nowMs() + 3000;  // before the stream starts: its first silence counts
            // The command is kept in the holder because closeChannel reads its mode to decide
            // whether a stop must be sent. It goes out last, when frequency, rate and deadline are
            // already set.
            ch.stream->cmd = StreamCommand {StreamMode::StartContinuous, 0, true};
            ch.stream->streamer->issueStreamCommand(ch.stream->cmd);
            ch.state = Receiving;
            return true;
        }

        const int32_t g = clampGain(caps.gain, ch.scan.gain);
        radio.setRxAgc(false, c);
        radio.setRxGain(g, c);
        ch.bd.gain = static_cast<int32_t>(radio.rxGain(c));
        ch.stream->streamer.reset();
        // The result can be ignored: with record false, chooseAntenna returns true in every case.
        chooseAntenna(s, c, ch.scan.options, false);
        if (!openStream(s, c, addr))
            return false;
        // A scan does not stream continuously. The stored stop mode also means that closeChannel
        // will not send another stop.
        ch.stream->cmd = StreamCommand {StreamMode::StopContinuous, 0, true};
        ch.stream->streamer->issueStreamCommand(ch.stream->cmd);
        ch.state = Tuning;
        return tuneStep(s, c);
    } catch (const std::exception& ex) {
        // The handle itself may be what could not be created, so it is tested before its address
        // is used.
        setErrorText(s, "%s:RX:%u:%s", s.radio ? s.radio->address.c_str() : "", c + 1, ex.what());
        return false;
    } catch (...) {
        setErrorText(s, "%s:RX:%u:Unknown failure", s.radio ? s.radio->address.c_str() : "", c + 1);
        return false;
    }
}

// Stops the stream, frees the buffers and returns the channel to Idle. It may be called on a
// channel that is already closed, as happens when a staged restart is served.
bool closeChannel(DeviceSlot& s, uint32_t c)
{
    // Commands are left to the callers: a start staged meanwhile must not be lost.
    ChannelState& ch = s.ch[c];
    if (ch.stream) {
        if (ch.stream->streamer && ch.stream->cmd.mode == StreamMode::StartContinuous) {
            try {
                ch.stream->streamer->issueStreamCommand(StreamCommand {StreamMode::StopContinuous, 0, true});
            } catch (...) {
                // The radio may be gone already; the stream is dropped either way.
            }
        }
        ch.stream->streamer.reset();
        ch.stream.reset();
    }
    ch.resampler.reset();
    ch.rsOutRate = ch.rsInRate = 0;
    ch.rsRatio = 0;
    // clear alone would keep the memory. Sample pointers the host got from earlier blocks are no
    // longer valid after this; prepareChannel allocates both buffers again for the next start.
    ch.rsOut.clear();
    ch.rsOut.shrink_to_fit();
    ch.block.clear();
    ch.block.shrink_to_fit();
    // Kept over the reset, so that the restarts staged by receiveStep continue one count instead
    // of each beginning at zero.
    const uint8_t retries = ch.noDataRetries;
    resetChannel(ch);
    ch.sweepFreq = kNoFreq;
    ch.noDataRetries = retries;
    ch.state = Idle;
    return true;
}

}  // namespace kvx::sdrtap
