// The emulated device layer: devices that open the instruments of an EmulatedBus.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "emulator/SignalModel500.hpp"
#include "emulator/kvx_emulator.h"
#include "numa/FFT.hpp"

namespace kvx::emu {

using kvx::usb::Endpoint;
using kvx::usb::EndpointRole;
using kvx::usb::Overlapped;

namespace {

// Plays the host's USB device against one instrument of the bus. open() picks an instrument from
// those present, and the control and data calls then go straight to it. Overlapped reads are only
// queued by beginOverlapped(); no thread here fills them, so serve(), run from waitOverlapped()
// and finishOverlapped(), makes the data on the waiting thread. pendingMutex_ guards the queue
// between that thread and an abort from another one, while the token guards the way back from the
// instrument's removal observer.
class EmulatedDevice final : public kvx::usb::Device {
public:
    explicit EmulatedDevice(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {}
    // close() returns at once when nothing is open, so destroying a device that was never opened,
    // or was closed already, does nothing more.
    ~EmulatedDevice() override { close(); }

    // The instrument's address serves as the handle: two devices with the same instrument open
    // give the same value, and a closed device gives 0.
    std::uintptr_t deviceHandle() const override { return reinterpret_cast<std::uintptr_t>(inst_.get()); }
    int deviceCount() override { return static_cast<int>(bus_->present().size()); }

    bool open(std::uint8_t index) override
    {
        // Drops any earlier instrument first, so a failed open leaves the device closed rather
        // than on the old one.
        close();
        auto list = bus_->present();
        // The index counts only instruments present now, so it shifts when one leaves: with A, B
        // and C on the bus and A gone, index 0 opens B. The list is a fresh snapshot, so an index
        // that was valid at the last deviceCount() can be out of range here.
        if (index >= list.size())
            return false;
        inst_ = list[index];
        // The observer may fire on another thread while this device closes: it reaches the
        // device only through a token that close() clears.
        token_ = std::make_shared<Token>();
        token_->device = this;
        // The observer holds the token weakly, so a registration does not keep it alive. While it
        // runs, its own lock() keeps the token and its mutex in existence even if close() drops
        // token_ meanwhile.
        observer_ = inst_->addRemovalObserver([t = std::weak_ptr<Token>(token_)] {
            if (auto token = t.lock()) {
                // Held through the whole notification, so close() cannot get past clearing the
                // pointer while removed() is still running on this device.
                std::lock_guard lock(token->m);
                if (token->device)
                    token->device->removed();
            }
        });
        return true;
    }

    void close() override
    {
        if (!inst_)
            return;
        // Queued transfers are failed first, while the instrument is still held, so that no entry
        // is left pointing at a caller's buffer once the device is closed.
        abortEndpoint(&data_);
        inst_->removeRemovalObserver(observer_);
        {
            // Waits for a notification already under way; one that starts later finds a null
            // device and does nothing. Only after this may the token and the instrument be let go.
            std::lock_guard lock(token_->m);
            token_->device = nullptr;
        }
        token_.reset();
        inst_.reset();
    }

    void reset() override {}
    // Stays true after the instrument has left the bus: only close() clears inst_, so the removal
    // shows in failed transfers and the notification, not here.
    bool isOpen() const override { return inst_ != nullptr; }
    bool sendResetRequest() override
    {
        if (!inst_)
            return false;
        inst_->resetRequest();
        return true;
    }
    std::uint16_t vendorId() const override { return inst_ ? inst_->vendorId() : 0; }
    std::uint16_t productId() const override { return inst_ ? inst_->productId() : 0; }
    std::wstring serialNumber() const override
    {
        if (!inst_)
            return {};
        const auto& s = inst_->config().serial;
        // Each char becomes one wide character with no decoding, which fits plain ASCII text.
        return std::wstring(s.begin(), s.end());
    }
    std::wstring productString() const override
    {
        if (!inst_)
            return {};
        const auto& s = inst_->config().product;
        return std::wstring(s.begin(), s.end());
    }
    bool isUsb3Link() const override { return inst_ && inst_->usb3(); }

    // The endpoints are members of this device, so the pointers are good only as long as it lives,
    // and callers get null while nothing is open.
    Endpoint* dataIn() override { return inst_ ? &data_ : nullptr; }
    Endpoint* commandIn() override { return inst_ ? &cmdIn_ : nullptr; }
    Endpoint* commandOut() override { return inst_ ? &cmdOut_ : nullptr; }

    bool transfer(Endpoint* ep, std::uint8_t* buffer, std::size_t& length) override
    {
        // With no instrument or endpoint the length is zeroed too, so a caller that looks only at
        // the count sees nothing transferred.
        if (!inst_ || !ep) {
            length = 0;
            return false;
        }
        bool ok = false;
        switch (ep->role()) {
        case EndpointRole::CommandOut:
            ok = inst_->commandOut(buffer, length);
            // A failed write reports zero bytes, whereas for the two read directions the length is
            // whatever the instrument left in it.
            if (!ok)
                length = 0;
            break;
        case EndpointRole::CommandIn:
            ok = inst_->commandIn(buffer, length);
            break;
        case EndpointRole::DataIn:
            ok = inst_->readData(buffer, length);
            break;
        }
        // The error is chosen after the call: a failure with the instrument still on the bus
        // counts as a timeout, and one without it as a lost device.
        ep->lastError =
            ok ? kvx::usb::kErrorNone : (inst_->present() ? kvx::usb::kErrorTimeout : kvx::usb::kErrorDeviceGone);
        return ok;
    }

    bool beginOverlapped(Endpoint* ep, std::uint8_t* buffer, std::size_t length, Overlapped& ov) override
    {
        // One Overlapped can carry only one transfer at a time, so a pending one is refused along
        // with a closed or departed device.
        if (!inst_ || !ep || ov.pending() || !inst_->present()) {
            if (ep)
                ep->lastError = kvx::usb::kErrorDeviceGone;
            if (ep)
                ep->systemStatus = 0xC000009D;  // device not connected
            return false;
        }
        // Armed before it is queued, so whoever finds the entry in pending_ sees a transfer that
        // is already under way.
        ov.arm();
        ep->lastError = kvx::usb::kErrorIoPending;
        ep->systemStatus = 0;
        ep->usbStatus = 0;
        std::lock_guard lock(pendingMutex_);
        // Only pointers are stored: the Overlapped and the buffer must stay valid until the
        // transfer is finished or aborted, as serve() writes into them later.
        pending_.push_back({ep, &ov, buffer, length});
        return true;
    }

    // Serves the stream in short slices, so a transfer waiting for Run completes soon after.
    bool waitOverlapped(Endpoint*, Overlapped& ov, unsigned ms) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Served before the deadline is looked at, so a wait of 0 ms still gets one chance to
            // complete the transfer.
            serve(&ov);
            // A transfer that is no longer pending also ends the wait, so an abort from another
            // thread does not leave this loop running to its deadline.
            if (!ov.pending() || ov.waitFor(0))
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // Sleeps 1 or 2 ms between slices: with 10 ms left it waits 2, and with under a
            // millisecond left, which the cast rounds to 0, it waits 1 instead of spinning.
            ov.waitFor(static_cast<unsigned>(std::min<long long>(2, std::max<long long>(1, left.count()))));
        }
    }

    bool finishOverlapped(Endpoint* ep, Overlapped& ov, std::size_t& length) override
    {
        serve(&ov);
        {
            std::lock_guard lock(pendingMutex_);
            // Only a completed entry leaves the queue. One that is still waiting stays, so a later
            // serve() can fill it.
            std::erase_if(pending_, [&](const Pending& p) { return p.ov == &ov && ov.waitFor(0); });
        }
        // Called after the lock is released. On failure with the instrument present, the error
        // already on the endpoint is kept; only success or a lost device replaces it.
        const bool ok = Device::finishOverlapped(ep, ov, length);
        // A transfer failed by the device leaving the bus says so, as the system's does.
        if (ep)
            ep->lastError = ok               ? kvx::usb::kErrorNone
                : inst_ && !inst_->present() ? kvx::usb::kErrorDeviceGone
                                             : ep->lastError.load();
        return ok;
    }

    void abortEndpoint(Endpoint* ep) override
    {
        if (!ep)
            return;
        // The transfers are finished under the lock: the thread that owns them may be ending
        // and freeing them as soon as they complete, but its own abort waits here first.
        std::lock_guard lock(pendingMutex_);
        // The stable partition keeps the other endpoints' transfers in the order they were queued,
        // which serve() relies on to hand out the stream in sequence.
        auto it = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.ep != ep; });
        std::vector<Pending> mine(it, pending_.end());
        pending_.erase(it, pending_.end());
        // Completing as failed with zero bytes wakes a thread waiting on the transfer; those that
        // have already completed are not completed twice.
        for (auto& p : mine)
            if (!p.ov->waitFor(0))
                p.ov->complete(false, 0);
        for (auto& p : mine)
            p.ov->clear();
        ep->lastError = kvx::usb::kErrorNone;
    }

private:
    // The meeting point of the device and its removal observer. It is shared so that the mutex can
    // outlive the device, and a null device means closed.
    struct Token {
        std::mutex m;
        EmulatedDevice* device = nullptr;
    };
    void removed() { notifyRemoved(); }

    // One queued read. Nothing here is owned: endpoint, Overlapped and buffer belong to others,
    // and length is the size asked for.
    struct Pending {
        Endpoint* ep;
        Overlapped* ov;
        std::uint8_t* buffer;
        std::size_t length;
    };

    // Completes pending data transfers in order while the instrument streams, up to the one
    // waited for: frames are made as they are read, not for every queued transfer at once
    // (a slow host would otherwise wait for a thousand frames before its first). Fails them
    // all when the instrument left the bus.
    void serve(const Overlapped* upTo)
    {
        if (!inst_)
            return;
        // Held while frames are read as well, so an abort cannot free a buffer that is being
        // filled.
        const StreamLock lock(pendingMutex_);
        const bool gone = !inst_->present();
        std::vector<Pending> todo;
        bool waited = false;
        for (auto& p : pending_) {
            if (p.ov->waitFor(0))
                continue;
            todo.push_back(p);
            if (!gone && p.ov == upTo) {
                waited = true;
                break;
            }
        }
        // The transfer waited for is not in the queue or has completed already, so no stream data
        // is used up on its behalf.
        if (!gone && !waited)
            return;
        for (auto& p : todo) {
            // Checked again for each transfer, as the instrument may leave while earlier ones are
            // being served.
            if (!inst_->present()) {
                p.ov->complete(false, 0);
                continue;
            }
            // Stops at the first transfer that cannot be filled yet instead of trying the next,
            // since a later buffer would otherwise receive earlier samples.
            if (!inst_->streaming() || !inst_->dataDue(p.length))
                break;
            // readData() takes the length by reference, so a copy goes in and the queued size is
            // kept; the count that comes back is what the transfer reports.
            std::size_t n = p.length;
            if (!inst_->readData(p.buffer, n)) {
                // Streaming stopped between the check and the read: the transfer keeps
                // waiting, as on the wire; only a device that left fails it.
                if (inst_->present())
                    break;
                p.ov->complete(false, 0);
                continue;
            }
            p.ov->complete(true, n);
        }
    }

    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<EmulatedInstrument> inst_;
    // Means something only while inst_ is set: it is the registration that close() hands back.
    int observer_ = 0;
    std::shared_ptr<Token> token_;
    Endpoint data_ {EndpointRole::DataIn, kDataInAddress};
    Endpoint cmdIn_ {EndpointRole::CommandIn, kCommandInAddress};
    Endpoint cmdOut_ {EndpointRole::CommandOut, kCommandOutAddress};
    HostFirstMutex pendingMutex_;  // an abort from another thread goes before the stream
    std::vector<Pending> pending_;
};

// Reports the bootloader count set on the bus. Nothing can be loaded into one: downloadFirmware()
// refuses every request.
class EmulatedBootloaders final : public kvx::usb::BootloaderEnumerator {
public:
    explicit EmulatedBootloaders(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {}
    int numBootLoadersRunning() override { return bus_->bootloaders(); }
    bool isBootloaderPresent() override { return bus_->bootloaders() > 0; }
    bool downloadFirmware(const std::filesystem::path&, int) override { return false; }

private:
    std::shared_ptr<EmulatedBus> bus_;
};

// Shares ownership of the bus with every device it creates.
class BusHandle final : public kvx::usb::Backend {
public:
    explicit BusHandle(std::shared_ptr<EmulatedBus> bus) : bus_(std::move(bus)) {}
    const char* name() const override { return bus_->name(); }
    std::unique_ptr<kvx::usb::Device> createDevice() override { return std::make_unique<EmulatedDevice>(bus_); }
    std::unique_ptr<kvx::usb::BootloaderEnumerator> createBootloaderEnumerator() override
    {
        return std::make_unique<EmulatedBootloaders>(bus_);
    }

private:
    std::shared_ptr<EmulatedBus> bus_;
};

}  // namespace

std::unique_ptr<kvx::usb::Device> EmulatedBus::createDevice()
{
    // Devices keep the bus alive through an aliasing owner that never deletes it: the bus
    // itself is owned by whoever created it.
    return std::make_unique<EmulatedDevice>(std::shared_ptr<EmulatedBus>(std::shared_ptr<void>(), this));
}

std::unique_ptr<kvx::usb::BootloaderEnumerator> EmulatedBus::createBootloaderEnumerator()
{
    // The same non-owning pointer as in createDevice(), so the bus must outlive the enumerator.
    return std::make_unique<EmulatedBootloaders>(std::shared_ptr<EmulatedBus>(std::shared_ptr<void>(), this));
}

std::shared_ptr<EmulatedInstrument> EmulatedBus::add(InstrumentConfig config)
{
    auto inst = std::make_shared<EmulatedInstrument>(std::move(config));
    add(inst);
    return inst;
}

void EmulatedBus::add(std::shared_ptr<EmulatedInstrument> instrument)
{
    // The list only grows here; an instrument that leaves stays in it and is filtered out by
    // present(), so it can show up again in its old place.
    std::lock_guard lock(m_);
    instruments_.push_back(std::move(instrument));
}

std::vector<std::shared_ptr<EmulatedInstrument>> EmulatedBus::present() const
{
    std::lock_guard lock(m_);
    // The copies share ownership, so a caller can go on using an instrument after the lock is
    // released.
    std::vector<std::shared_ptr<EmulatedInstrument>> out;
    for (auto& i : instruments_)
        if (i->present())
            out.push_back(i);
    return out;
}

void EmulatedBus::setBootloaders(int n)
{
    std::lock_guard lock(m_);
    bootloaders_ = n;
}

int EmulatedBus::bootloaders() const
{
    std::lock_guard lock(m_);
    return bootloaders_;
}

ScopedEmulator::ScopedEmulator(InstrumentConfig config)
    : bus_(std::make_shared<EmulatedBus>()), instrument_(bus_->add(std::move(config)))
{
    // The backend in use before is kept for the destructor. Nested emulators must therefore end in
    // reverse order: if A is installed and then B, B holds A's backend as its previous one.
    previous_ = kvx::usb::installBackend(std::make_shared<BusHandle>(bus_));
}

// Only the installed backend changes here. Devices created through the BusHandle share ownership
// of the bus and can outlive this object.
ScopedEmulator::~ScopedEmulator() { kvx::usb::installBackend(previous_); }

}  // namespace kvx::emu

namespace {
// Guards gC and every C call that uses it. It is not recursive, so the helpers changeBoard500()
// and model500() do not lock it and expect the caller to hold it.
std::mutex gCMutex;
kvx::emu::ScopedEmulator* gC = nullptr;
}  // namespace

extern "C" int kvx_emulator_install(int family, const char* serial, const char* model, int usb3)
{
    std::lock_guard lock(gCMutex);
    // As in every C++ test program: measuring the plan of each new transform length stalls
    // the first acquisitions for longer than an alignment waits for a record.
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    // The old emulator must go before the new one is made: its destructor puts back the backend it
    // replaced, which would otherwise push out the new one. Deleting null on the first call does
    // nothing.
    delete gC;
    kvx::emu::InstrumentConfig cfg;
    // 0 stays 0 and any other value becomes 1, so later family checks have just two cases.
    cfg.family = family == 0 ? 0 : 1;
    // A null string leaves the default of the configuration in place.
    if (serial)
        cfg.serial = serial;
    if (model)
        cfg.model = model;
    cfg.usb3 = usb3 != 0;
    gC = new kvx::emu::ScopedEmulator(std::move(cfg));
    return 0;
}

extern "C" int kvx_emulator_set_board_temperature(double celsius)
{
    std::lock_guard lock(gCMutex);
    if (gC == nullptr)
        return -1;
    gC->instrument().setBoardTemperature(celsius);
    return 0;
}

extern "C" int kvx_emulator_set_board_revision(int revision)
{
    std::lock_guard lock(gCMutex);
    // The revision must fit in four bits, 0 to 15; anything else is refused before the cast to a
    // byte could cut it.
    if (gC == nullptr || revision < 0 || revision > 15)
        return -1;
    gC->instrument().setBoardRevision(static_cast<std::uint8_t>(revision));
    return 0;
}

namespace {

// The installed instrument's board (family 1 only), changed by `change`; -1 without one.
template <class F> int changeBoard500(F&& change)
{
    if (gC == nullptr || gC->instrument().config().family != 1)
        return -1;
    kvx::emu::EmulatedInstrument& inst = gC->instrument();
    // Starts from the board already set, or a default one, so separate calls add up: fitting a
    // tracking generator keeps the converter chosen before.
    kvx::emu::Board500 board = inst.board500().value_or(kvx::emu::Board500 {});
    change(board);
    inst.setBoard500(board);
    return 0;
}

}  // namespace

extern "C" int kvx_emulator_set_converter(int ghz)
{
    using Converter = kvx::emu::Board500::Converter;
    // Only 0, 18 and 32 are accepted. 18 gives GHz18 with revision 1, 32 gives GHz32 with revision
    // 2, and 0 removes the module and sets revision 0.
    if (ghz != 0 && ghz != 18 && ghz != 32)
        return -1;
    std::lock_guard lock(gCMutex);
    return changeBoard500([&](kvx::emu::Board500& b) {
        b.converter = ghz == 0 ? Converter::None : ghz == 18 ? Converter::GHz18 : Converter::GHz32;
        // The board revisions the host knows for each module.
        b.converterRevision = ghz == 18 ? 1 : ghz == 32 ? 2 : 0;
    });
}

extern "C" int kvx_emulator_set_tracking_generator(int fitted)
{
    std::lock_guard lock(gCMutex);
    return changeBoard500([&](kvx::emu::Board500& b) { b.trackingGenerator = fitted != 0; });
}

extern "C" int kvx_emulator_set_fpga_version(int major, int minor)
{
    if (major < 0 || major > 255 || minor < 0 || minor > 255)
        return -1;
    std::lock_guard lock(gCMutex);
    if (gC == nullptr)
        return -1;
    // Family 0 takes both numbers in one 16-bit register, major in the high byte: 2 and 5 give
    // 0x0205. Family 1 keeps them as two bytes of its board, which is why each is limited to 255.
    if (gC->instrument().config().family == 0) {
        // The 300 family's firmware-revision register.
        gC->instrument().setReg(2, static_cast<std::uint16_t>(major << 8 | minor));
        return 0;
    }
    return changeBoard500([&](kvx::emu::Board500& b) {
        b.fpgaMajor = static_cast<std::uint8_t>(major);
        b.fpgaMinor = static_cast<std::uint8_t>(minor);
    });
}

namespace {

// Puts a family's front-end model on the installed instrument (family 0: 300, 1: 500/600)
// with an input tone, or takes it off; -1 for another family or a tone out of range.
template <class Model>
int setSignalModel(int family, int on, double toneDbm, double toneAdcHz,
                   std::shared_ptr<Model> (kvx::emu::EmulatedInstrument::*get)() const,
                   void (kvx::emu::EmulatedInstrument::*set)(std::shared_ptr<Model>))
{
    std::lock_guard lock(gCMutex);
    if (gC == nullptr || gC->instrument().config().family != family)
        return -1;
    kvx::emu::EmulatedInstrument& inst = gC->instrument();
    // Taking the model off comes before the tone checks, so the tone values do not matter when on
    // is 0.
    if (on == 0) {
        (inst.*set)(nullptr);
        return 0;
    }
    // The range test is written negated so that a NaN frequency, for which every comparison is
    // false, is refused too. Both ends, 0 and 56 MHz, are allowed.
    if (std::isnan(toneDbm) || !(toneAdcHz >= 0.0 && toneAdcHz <= 56e6))
        return -1;
    // A model already in place is reused, so a new tone does not throw away the object that
    // earlier gain or source calls changed.
    std::shared_ptr<Model> model = (inst.*get)();
    if (model == nullptr) {
        model = std::make_shared<Model>();
        (inst.*set)(model);
    }
    model->setTone(toneDbm, toneAdcHz);
    return 0;
}

// The installed 500/600 instrument's front-end model; null without one.
std::shared_ptr<kvx::emu::SignalModel500> model500()
{
    // Called with gCMutex held. The shared pointer returned keeps the model alive for the caller.
    if (gC == nullptr || gC->instrument().config().family != 1)
        return nullptr;
    return gC->instrument().signalModel500();
}

// A plain function that std::all_of can take by name; std::isfinite is overloaded, so its type
// could not be deduced there.
bool finiteValue(double v) { return std::isfinite(v); }

}  // namespace

extern "C" int kvx_emulator_set_signal_model300(int on, double tone_dbm, double tone_adc_hz)
{
    return setSignalModel(0, on, tone_dbm, tone_adc_hz, &kvx::emu::EmulatedInstrument::signalModel300,
                          &kvx::emu::EmulatedInstrument::setSignalModel300);
}

extern "C" int kvx_emulator_set_signal_model500(int on, double tone_dbm, double tone_adc_hz)
{
    return setSignalModel(1, on, tone_dbm, tone_adc_hz, &kvx::emu::EmulatedInstrument::signalModel500,
                          &kvx::emu::EmulatedInstrument::setSignalModel500);
}

extern "C" int kvx_emulator_set_sources500(double cw10MHz_dbm, double cw112MHz_dbm, double prbs_dbm)
{
    std::lock_guard lock(gCMutex);
    const std::shared_ptr<kvx::emu::SignalModel500> model = model500();
    // All three levels are checked before any is applied, so a refused call leaves the sources as
    // they were.
    if (model == nullptr || !finiteValue(cw10MHz_dbm) || !finiteValue(cw112MHz_dbm) || !finiteValue(prbs_dbm))
        return -1;
    model->setSources({.cw10MHzDbm = cw10MHz_dbm, .cw112MHzDbm = cw112MHz_dbm, .prbsDbm = prbs_dbm});
    return 0;
}

extern "C" int kvx_emulator_get_gains500(kvx_emulator_gains500* gains)
{
    std::lock_guard lock(gCMutex);
    const std::shared_ptr<kvx::emu::SignalModel500> model = model500();
    if (model == nullptr || gains == nullptr)
        return -1;
    // Works from a local copy, and the caller's struct is written only after the checks have
    // passed, so on -1 it is untouched.
    const kvx::emu::SignalModel500::Gains g = model->gains();
    gains->rf_path_db = g.rfPath;
    gains->lf_path_db = g.lfPath;
    gains->preamp_db = g.preamp;
    gains->atten20dB_db = g.atten20dB;
    gains->atten10dB_db = g.atten10dB;
    // The length comes from the model's array here and from the C struct's array in the setter, so
    // the two sizes must be kept equal.
    std::copy(g.ifVgaStep.begin(), g.ifVgaStep.end(), gains->if_vga_step_db);
    std::copy(g.ifAttenStep.begin(), g.ifAttenStep.end(), gains->if_atten_step_db);
    return 0;
}

extern "C" int kvx_emulator_set_gains500(const kvx_emulator_gains500* gains)
{
    std::lock_guard lock(gCMutex);
    const std::shared_ptr<kvx::emu::SignalModel500> model = model500();
    if (model == nullptr || gains == nullptr)
        return -1;
    // Everything is gathered in a local struct and checked there. One infinite or NaN value
    // refuses the whole set and the model keeps its old gains.
    kvx::emu::SignalModel500::Gains g;
    g.rfPath = gains->rf_path_db;
    g.lfPath = gains->lf_path_db;
    g.preamp = gains->preamp_db;
    g.atten20dB = gains->atten20dB_db;
    g.atten10dB = gains->atten10dB_db;
    std::copy(std::begin(gains->if_vga_step_db), std::end(gains->if_vga_step_db), g.ifVgaStep.begin());
    std::copy(std::begin(gains->if_atten_step_db), std::end(gains->if_atten_step_db), g.ifAttenStep.begin());
    const std::array<double, 5> fixed {g.rfPath, g.lfPath, g.preamp, g.atten20dB, g.atten10dB};
    if (!std::all_of(fixed.begin(), fixed.end(), finiteValue) ||
        !std::all_of(g.ifVgaStep.begin(), g.ifVgaStep.end(), finiteValue) ||
        !std::all_of(g.ifAttenStep.begin(), g.ifAttenStep.end(), finiteValue))
        return -1;
    model->setGains(g);
    return 0;
}

extern "C" int kvx_emulator_set_vna_reflection(double re, double im, double tone_adc_hz)
{
    std::lock_guard lock(gCMutex);
    if (gC == nullptr || gC->instrument().config().family != 1 || !std::isfinite(re) || !std::isfinite(im) ||
        !(tone_adc_hz >= 0.0 && tone_adc_hz <= 56e6))
        return -1;
    kvx::emu::EmulatedInstrument& inst = gC->instrument();
    // The fields other than the frequency keep their defaults, and the new signal replaces the one
    // set before.
    kvx::emu::TestSignal tone;
    tone.frequencyHz = tone_adc_hz;
    inst.setSignal(tone);
    inst.setPacedRegisterStream(true);
    inst.setReflection({re, im});
    return 0;
}

extern "C" int kvx_emulator_set_pace(double speed)
{
    // NaN fails the comparison and infinity the second test, so only finite speeds from 0 up get
    // through.
    if (!(speed >= 0.0) || !std::isfinite(speed))
        return -1;
    std::lock_guard lock(gCMutex);
    if (gC == nullptr)
        return -1;
    // Speed 0 turns pacing off and passes a neutral factor of 1, while 2.5 turns it on with a
    // factor of 2.5.
    gC->instrument().setRealTimePacing(speed > 0.0, speed > 0.0 ? speed : 1.0);
    return 0;
}

extern "C" void kvx_emulator_uninstall(void)
{
    std::lock_guard lock(gCMutex);
    // Deleting restores the previous backend. With gC null afterwards, a second uninstall does
    // nothing and the setters return -1 until the next install.
    delete gC;
    gC = nullptr;
}
