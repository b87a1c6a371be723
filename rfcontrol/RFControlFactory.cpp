// Product set-up of the RF control: the family's product trio from the back-end's
// exported constructors, the capability cache, the converter-board probe, the chip
// drivers by family and board revision, the power-up sequence and shut-down.
#include <chrono>

#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"
#include "common/data_manager_base.hpp"
#include "common/definitions.hpp"
#include "common/product_interfaces.hpp"
#include "common/register_transport.hpp"

namespace KVX_API {

namespace {

// Takes the pointer by reference so the caller's own variable becomes null. A second call then
// deletes null, which does nothing.
template <class T> void destroy(T*& p)
{
    delete p;
    p = nullptr;
}

// An empty slot in the chip set means the board lacks that chip, and it is skipped.
template <class T> void initialize(const std::unique_ptr<T>& chip)
{
    if (chip)
        chip->Initialize();
}

}  // namespace

RFControl::~RFControl()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    deleteProductAndDrivers();
    // Queued writes are dropped, never sent from a destructor.
    queue_.clear();
    scratchQueue_.clear();
}

// Only records the table. Objects already built stay as they are until the next InitializeProduct
// looks the family up again.
void RFControl::UseBackendExports(std::uint32_t family, const BackendExports* exports)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    backends_.Use(family, exports);
}

// Empties the control but leaves the cached capability values alone; InitializeProduct resets
// those itself. Callers hold lock_.
void RFControl::deleteProductAndDrivers()
{
    destroy(product_);
    destroy(m_controlRegisters);
    destroy(definitions_);
    chips_ = ChipSet {};
}

// Rebuilds everything for one family. The old objects and cached values go first, so an
// out-of-range family or a missing back-end leaves an empty control, with GetProductFamily
// returning kFamilyNotSet.
void RFControl::InitializeProduct(std::uint32_t family)
{
    // The mutex must be recursive: QueryFX3Version, reached from here through runCapabilityCache,
    // locks it again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    deleteProductAndDrivers();
    boardRevision_ = 0;
    fx3Version_ = 0;
    autoStep_ = false;
    spiBlocks_ = false;
    mfcPresent_ = false;
    mfc18GHz_ = false;
    mfcBoardRevision_ = -1;
    mfcBand_ = MfcBandRecord {};
    loType_ = -1;
    if (family >= kFamilyCount)
        return;

    const BackendExports* exports = backends_.For(family);
    if (exports == nullptr) {
        KVX_LOG(LOG_ERROR, "RFControl::InitializeProduct - no back-end for product family %u", family);
        return;
    }
    RFControlBase& self = *this;
    // Creation order differs by family. Here the product is constructed while m_controlRegisters
    // and definitions_ are still null; in the other branch both are created before it.
    if (family == kFamily300) {
        product_ = CreateBackendObject<RFControlProduct>(exports->rfControlProductLayout,
                                                         exports->constructRFControlProduct, self);
        m_controlRegisters =
            CreateBackendObject<cControlRegisters>(exports->controlRegistersLayout, exports->constructControlRegisters);
        definitions_ = CreateBackendObject<cDefinitions>(exports->definitionsLayout, exports->constructDefinitions);
        // Must come after the register map, which the revision query reads through, and before
        // createDrivers, which picks chips by boardRevision_.
        runCapabilityCache(family);
        createDrivers(family);
    } else {
        m_controlRegisters =
            CreateBackendObject<cControlRegisters>(exports->controlRegistersLayout, exports->constructControlRegisters);
        definitions_ = CreateBackendObject<cDefinitions>(exports->definitionsLayout, exports->constructDefinitions);
        product_ = CreateBackendObject<RFControlProduct>(exports->rfControlProductLayout,
                                                         exports->constructRFControlProduct, self);
        runCapabilityCache(family);
        // Runs only in this branch, so for kFamily300 mfcPresent_ and mfc18GHz_ keep their reset
        // value of false.
        runMfcProbe();
        createDrivers(family);
    }
}

std::uint32_t RFControl::GetProductFamily() { return definitions_ ? definitions_->ProductFamily : kFamilyNotSet; }

// Tells the product to shut down but deletes nothing; the objects live on until the next
// InitializeProduct or the destructor.
void RFControl::Shutdown()
{
    if (product_)
        product_->ShutdownProduct();
}

void RFControl::runCapabilityCache(std::uint32_t family)
{
    // With a minimal connect the values stay as InitializeProduct reset them, so the drivers are
    // then chosen for revision 0.
    if (LogOption(OPT_MINIMAL_CONNECT))
        return;
    boardRevision_ = static_cast<std::uint8_t>(QueryPCBRevision());
    fx3Version_ = QueryFX3Version();
    // The family test comes first, so the scratch pad is not read at all for other families.
    autoStep_ = family == kFamily500 && ReadScratchPadU16(scratch::kAutoStep) == 1;
    spiBlocks_ = family == kFamily500 && ReadScratchPadU16(scratch::kSpiBlocks) == 1;
}

// Sets mfcPresent_ from a register handshake or from the simulation option, then goes on to find
// the module type.
void RFControl::runMfcProbe()
{
    if (LogOption(OPT_MINIMAL_CONNECT) || !m_controlRegisters)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    bool present = false;
    if (QueryExtendedBoard()) {
        // Enable goes on before the strobe is pulsed high then low, and the present bit is read
        // while enable is still set. Enable is cleared afterwards whatever the result.
        writeRegisterField(r.MFCProbeReg, r.MFCProbeEnable, 1);
        writeRegisterField(r.MFCProbeReg, r.MFCProbeStrobe, 1);
        writeRegisterField(r.MFCProbeReg, r.MFCProbeStrobe, 0);
        present = readRegisterField(r.MFCProbeReg, r.MFCProbePresent) != 0;
        writeRegisterField(r.MFCProbeReg, r.MFCProbeEnable, 0);
    }
    // Simulation steps in only when the handshake found no board or was not run.
    if (!present && LogOption(OPT_SIM_MFC_32GHz)) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "MFC not present, continuing with simulated MFC");
        present = true;
    }
    mfcPresent_ = present;
    if (!present)
        return;
    // Only the low 16 bits count: 0x12345678 is compared as 0x5678. On a mismatch without
    // simulation, mfcPresent_ stays true and mfc18GHz_ stays false.
    const std::uint32_t id = readRegister(r.MFCIdReg);
    if ((id & 0xFFFF) == r.MFCIdValue || LogOption(OPT_SIM_MFC_32GHz))
        ProbeMFC18GHzModulePresent();
}

// Returns the module type and stores it in mfc18GHz_. False covers a 32GHz module, a simulated one
// and no board at all; a minimal connect returns early and leaves the stored value untouched.
bool RFControl::ProbeMFC18GHzModulePresent()
{
    KVX_LOG(LOG_HW, "RFControl::ProbeMFC18GHzModulePresent");
    if (LogOption(OPT_MINIMAL_CONNECT))
        return false;
    bool result = false;
    if (mfcPresent_ && m_controlRegisters) {
        if (LogOption(OPT_SIM_MFC_32GHz)) {
            KVX_LOG(LOG_CONNECTION, "MFC 32GHz module selected by simulation");
        } else {
            result = readRegisterField(m_controlRegisters->MFCBoardReg, m_controlRegisters->MFC18GHzModuleField) != 0;
            KVX_LOG(LOG_CONNECTION, result ? "MFC 18GHz module detected" : "MFC 32GHz module detected");
        }
    }
    mfc18GHz_ = result;
    return result;
}

// Every family other than kFamily300 gets the MakeBoard500 set. The assignment replaces the whole
// chip set, and loType_ is copied from it.
void RFControl::createDrivers(std::uint32_t family)
{
    BoardOptions options;
    options.revision = boardRevision_;
    options.externalLo1 = LogOption(OPT_USE_EXTERNAL_LO1);
    chips_ = family == kFamily300 ? MakeBoard300(*this, options) : MakeBoard500(*this, options);
    loType_ = chips_.loType;
}

void RFControl::InitializeHardware()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (product_)
        product_->InitializeProduct();
    // May be null when there is no data manager; the pointer is handed on to the synthesizers as
    // it is.
    CalibrationBase* calibration = dataManager_ ? dataManager_->GetCalibration() : nullptr;

    // Lives to the end of the function, so it spans all chip and trigger set-up below but not the
    // product's own initialization above.
    ScopedTransaction burst(*this);
    ChipSet& c = chips_;
    for (const auto& m : c.monitorAdc)
        initialize(m);
    initialize(c.tempSensor);
    initialize(c.mfcTempSensor);
    initialize(c.refOscDac);
    initialize(c.auxDac);
    initialize(c.dualDac);
    initialize(c.cgen);
    // The clock is enabled and its bypass switched off before the synthesizer is initialized.
    if (c.lo1ClockSynth) {
        SetLO1ClockEnable(true);
        SetLO1ClockBypass(false);
        c.lo1ClockSynth->Initialize(calibration);
    }
    SetLO1LockEn(true);
    // Raw pointers are borrowed for the loop only; chips_ keeps ownership. The order is lo2, lo1,
    // pll, skipping absent ones.
    for (iLO* lo : {c.lo2.get(), c.lo1.get(), c.pll.get()})
        if (lo)
            lo->Initialize(calibration);
    if (c.ifGain) {
        c.ifGain->Initialize();
        c.ifGain->SetGain(17.0);
    }
    initialize(c.lfGain);
    if (c.ifAttenuator) {
        c.ifAttenuator->Initialize();
        c.ifAttenuator->SetAttenuation(17.0);
    }
    if (c.rfAttenuator) {
        c.rfAttenuator->Initialize();
        c.rfAttenuator->SetAttenuation(0.0, 0);
    }
    if (c.rf1dBAttenuator) {
        c.rf1dBAttenuator->Initialize();
        c.rf1dBAttenuator->SetAttenuation(0.0);
    }
    if (c.rfAttenuator2) {
        c.rfAttenuator2->Initialize();
        c.rfAttenuator2->SetAttenuation(0.0, 0);
    }
    // These defaults are applied whichever chips are fitted.
    SetDataInv(false);
    Set1PPsEnable(false);
    SetTriggerSource(0);
    SetTriggerTransition(1);
    SetIFPowerComputation(false);
    SetTriggerMode(0);
    SetTriggerDelay(0);
    SetSelGps1PpsMode(false);
}

// ---- capability queries ------------------------------------------------------------------------

std::uint8_t RFControl::GetPCBRevision() { return boardRevision_; }
std::uint32_t RFControl::GetFX3Version() { return fx3Version_; }
bool RFControl::IsMFCPresent() { return mfcPresent_; }
bool RFControl::IsMFC18GHzModule() { return mfc18GHz_; }
std::int32_t RFControl::GetLOType() { return loType_; }
// Works on the cached revision, so it is false before set-up and after a minimal connect.
bool RFControl::IsPCBRevision3OrLater() { return boardRevision_ >= 3; }
bool RFControl::IsAutoStepSupported() { return autoStep_; }

std::uint32_t RFControl::GetProjectCode()
{
    return getField("GetProjectCode", &cControlRegisters::ProjectCodeReg, &cControlRegisters::ProjectCode);
}

std::uint32_t RFControl::QueryPCBRevision()
{
    return getField("QueryPCBRevision", &cControlRegisters::BoardIdReg, &cControlRegisters::PCBRevision);
}

bool RFControl::QueryHighBandInstalled()
{
    return fieldValueQuiet(&cControlRegisters::BoardIdReg, &cControlRegisters::HighBandInstalled) != 0;
}

bool RFControl::QueryTGInstalled()
{
    return fieldValueQuiet(&cControlRegisters::BoardIdReg, &cControlRegisters::TGInstalled) != 0;
}

// Decides from a single register read. With the extended bit set, a masked revision of 7 is enough
// for true, while 8 or more also needs the option bit.
bool RFControl::QueryExtendedBoard()
{
    if (!m_controlRegisters)
        return false;
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t v = readRegister(r.BoardIdReg);
    if ((v & cControlRegisters::FieldMask(r.ExtendedBoard)) == 0)
        return false;
    if ((v & cControlRegisters::FieldMask(r.PCBRevision)) < 8)
        return true;
    return (v & cControlRegisters::FieldMask(r.ExtendedBoardOption)) != 0;
}

std::uint32_t RFControl::GetFWMajorRev()
{
    return getField("GetFWMajorRev", &cControlRegisters::FirmwareRevReg, &cControlRegisters::FWMajorRev);
}

std::uint32_t RFControl::GetFWMinorRev()
{
    return getField("GetFWMinorRev", &cControlRegisters::FirmwareRevReg, &cControlRegisters::FWMinorRev);
}

// Joins four 16-bit words, word 3 highest: words 3 to 0 holding 1, 2, 3, 4 give
// 0x0001000200030004. The lock is held across all four reads.
std::uint64_t RFControl::GetFPGASerial()
{
    KVX_LOG(LOG_HW, "RFControl::GetFPGASerial");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint64_t w0 = fieldValueQuiet(&cControlRegisters::FPGASerialReg0, &cControlRegisters::FPGASerial0);
    const std::uint64_t w1 = fieldValueQuiet(&cControlRegisters::FPGASerialReg1, &cControlRegisters::FPGASerial1);
    const std::uint64_t w2 = fieldValueQuiet(&cControlRegisters::FPGASerialReg2, &cControlRegisters::FPGASerial2);
    const std::uint64_t w3 = fieldValueQuiet(&cControlRegisters::FPGASerialReg3, &cControlRegisters::FPGASerial3);
    return (w3 << 48) | (w2 << 32) | (w1 << 16) | w0;
}

// Packs the version as major * 100 + minor, so 1 and 23 give 123. Minor must stay below 100 to
// remain distinct: 1 and 100 would equal 2 and 0. No USB object or a failed read gives 0.
std::uint32_t RFControl::QueryFX3Version()
{
    KVX_LOG(LOG_HW, "RFControl::QueryFX3Version");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::uint8_t major = 0, minor = 0;
    if (!usb_ || !usb_->GetVersion(&major, &minor))
        return 0;
    return major * 100u + minor;
}

}  // namespace KVX_API
