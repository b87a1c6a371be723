// Product set-up of the RF control: the family's product trio from the back-end's
// exported constructors, the capability cache, the converter-board probe, the chip
// drivers by family and board revision, the power-up sequence and shut-down.
#include <chrono>

#include "RFControl.hpp"
#include "RFControlLog.hpp"
#include "data_manager_base.hpp"
#include "definitions.hpp"
#include "drivers/ADC_ADT7411.hpp"
#include "drivers/ADC_LT2261.hpp"
#include "drivers/Attenuator_HMC624.hpp"
#include "drivers/Attenuator_HMC939A.hpp"
#include "drivers/Attenuator_PE43704.hpp"
#include "drivers/CGen_ADF4001.hpp"
#include "drivers/CGen_ADF4106.hpp"
#include "drivers/DAC121S101.hpp"
#include "drivers/DAC_AD5322.hpp"
#include "drivers/DAC_AD5680.hpp"
#include "drivers/DAC_LTC1661.hpp"
#include "drivers/External_SigGen.hpp"
#include "drivers/GPS_SL869v2.hpp"
#include "drivers/IFAttenuator_DAT31R5.hpp"
#include "drivers/IFAttenuator_HMC759LP3E.hpp"
#include "drivers/IFGain_ADL5201.hpp"
#include "drivers/LFGain_AD8370.hpp"
#include "drivers/LO1_MAX2870.hpp"
#include "drivers/LO2_ADF4360.hpp"
#include "drivers/LO2_HMC704LP4E.hpp"
#include "drivers/LO2_HMC833LP6GE.hpp"
#include "drivers/LO_ADF5355.hpp"
#include "drivers/LO_LMX2571.hpp"
#include "drivers/LO_LMX2594.hpp"
#include "drivers/PLL_ADF4155.hpp"
#include "drivers/TempMon_DS1722.hpp"
#include "drivers/TempSense_LM95214.hpp"
#include "drivers/VoltMon_AD7888.hpp"
#include "product_interfaces.hpp"
#include "usb/cUSBController.hpp"

// The back-end libraries export their constructor tables; a build without one of them
// still links, and that family then has no product objects unless a table is given.
#pragma weak KVX300API_GetBackendExports
#pragma weak KVX500API_GetBackendExports

namespace KVX_API {

namespace {

template <class T>
void destroy(T*& p)
{
    delete p;
    p = nullptr;
}

const BackendExports* linkedExports(std::uint32_t family)
{
    if (family == 0 && KVX300API_GetBackendExports != nullptr)
        return KVX300API_GetBackendExports();
    if (family == 1 && KVX500API_GetBackendExports != nullptr)
        return KVX500API_GetBackendExports();
    return nullptr;
}

// Monitor ADCs of the 500/600 family: register bases, the last three on the converter board.
constexpr std::uint32_t kMonitorAdcBase[5] = {0x2200, 0x2100, 0x2A00, 0x2B00, 0x2D00};
constexpr std::uint32_t kTempSensorBase = 0x2300;
constexpr std::uint32_t kMfcTempSensorBase = 0x2C00;

}  // namespace

RFControl::~RFControl()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    deleteProductAndDrivers();
    // Queued writes are dropped, never sent from a destructor.
    queue_.clear();
    scratchQueue_.clear();
}

void RFControl::UseBackendExports(std::uint32_t family, const BackendExports* exports)
{
    if (family > 1)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    exports_[family] = exports;
    exportsGiven_[family] = true;
}

void RFControl::deleteProductAndDrivers()
{
    destroy(product_);
    destroy(m_controlRegisters);
    destroy(definitions_);
    destroy(adc_);
    for (iADC*& m : monitorAdc_)
        destroy(m);
    destroy(tempSensor_);
    destroy(mfcTempSensor_);
    destroy(refOscDac_);
    destroy(auxDac_);
    destroy(dualDac_);
    destroy(cgen_);
    destroy(lo1_);
    destroy(lo1ClockSynth_);
    destroy(pll_);
    destroy(lo2_);
    destroy(tgLo_);
    destroy(ifGain_);
    destroy(lfGain_);
    destroy(ifAttenuator_);
    destroy(rfAttenuator_);
    destroy(rfAttenuator2_);
    destroy(rf1dBAttenuator_);
    destroy(voltageMonitor_);
    destroy(gps_);
    destroy(externalSigGen_);
}

std::uint16_t RFControl::chipSelect(FieldMember field) const
{
    if (!m_controlRegisters)
        return 0;
    return static_cast<std::uint16_t>(cControlRegisters::FieldMask(m_controlRegisters->*field) & 0xFFFF);
}

void RFControl::InitializeProduct(std::uint32_t family)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    deleteProductAndDrivers();
    boardRevision_ = 0;
    fx3Version_ = 0;
    autoStep_ = false;
    spiBlocks_ = false;
    mfcPresent_ = false;
    mfc18GHz_ = false;
    loType_ = -1;
    if (family > 1)
        return;

    const BackendExports* exports = exportsGiven_[family] ? exports_[family] : linkedExports(family);
    if (exports == nullptr) {
        RFLOG(LOG_ERROR, "RFControl::InitializeProduct - no back-end for product family %u", family);
        return;
    }
    RFControlBase& self = *this;
    if (family == 0) {
        product_ = CreateBackendObject<RFControlProduct>(exports->rfControlProductLayout,
                                                         exports->constructRFControlProduct, self);
        m_controlRegisters = CreateBackendObject<cControlRegisters>(exports->controlRegistersLayout,
                                                                    exports->constructControlRegisters);
        definitions_ = CreateBackendObject<cDefinitions>(exports->definitionsLayout, exports->constructDefinitions);
        runCapabilityCache(family);
        createDrivers300();
    } else {
        m_controlRegisters = CreateBackendObject<cControlRegisters>(exports->controlRegistersLayout,
                                                                    exports->constructControlRegisters);
        definitions_ = CreateBackendObject<cDefinitions>(exports->definitionsLayout, exports->constructDefinitions);
        product_ = CreateBackendObject<RFControlProduct>(exports->rfControlProductLayout,
                                                         exports->constructRFControlProduct, self);
        runCapabilityCache(family);
        runMfcProbe();
        createDrivers500();
    }
}

std::uint32_t RFControl::GetProductFamily()
{
    return definitions_ ? definitions_->ProductFamily : cDefinitions::kFamilyNotSet;
}

void RFControl::Shutdown()
{
    if (product_)
        product_->ShutdownProduct();
}

void RFControl::runCapabilityCache(std::uint32_t family)
{
    if (rfOption(OPT_MINIMAL_CONNECT))
        return;
    boardRevision_ = static_cast<std::uint8_t>(QueryPCBRevision());
    fx3Version_ = QueryFX3Version();
    autoStep_ = family == 1 && ReadScratchPadU16(kScratchAutoStep) == 1;
    spiBlocks_ = family == 1 && ReadScratchPadU16(kScratchSpiBlocks) == 1;
}

void RFControl::runMfcProbe()
{
    if (rfOption(OPT_MINIMAL_CONNECT) || !m_controlRegisters)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    bool present = false;
    if (QueryExtendedBoard()) {
        writeRegisterField(r.MFCProbeReg, r.MFCProbeEnable, 1);
        writeRegisterField(r.MFCProbeReg, r.MFCProbeStrobe, 1);
        writeRegisterField(r.MFCProbeReg, r.MFCProbeStrobe, 0);
        present = readRegisterField(r.MFCProbeReg, r.MFCProbePresent) != 0;
        writeRegisterField(r.MFCProbeReg, r.MFCProbeEnable, 0);
    }
    if (!present && rfOption(OPT_SIM_MFC_32GHz)) {
        RFLOG(LOG_ALL_BUT_ERROR, "MFC not present, continuing with simulated MFC");
        present = true;
    }
    mfcPresent_ = present;
    if (!present)
        return;
    const std::uint32_t id = readRegister(r.MFCIdReg);
    if ((id & 0xFFFF) == r.MFCIdValue || rfOption(OPT_SIM_MFC_32GHz))
        ProbeMFC18GHzModulePresent();
}

bool RFControl::ProbeMFC18GHzModulePresent()
{
    RFLOG(LOG_HW, "RFControl::ProbeMFC18GHzModulePresent");
    if (rfOption(OPT_MINIMAL_CONNECT))
        return false;
    bool result = false;
    if (mfcPresent_ && m_controlRegisters) {
        if (rfOption(OPT_SIM_MFC_32GHz)) {
            RFLOG(LOG_CONNECTION, "MFC 32GHz module selected by simulation");
        } else {
            result = readRegisterField(m_controlRegisters->MFCBoardReg, m_controlRegisters->MFC18GHzModuleField) != 0;
            RFLOG(LOG_CONNECTION, result ? "MFC 18GHz module detected" : "MFC 32GHz module detected");
        }
    }
    mfc18GHz_ = result;
    return result;
}

void RFControl::createDrivers300()
{
    adc_ = new ADC_LT2261(*this);
    tempSensor_ = new TempMon_DS1722(*this);
    refOscDac_ = new DAC_LTC1661(*this);
    cgen_ = new CGen_ADF4001(*this);
    lo1_ = new LO1_MAX2870(*this, 112e6, 28e6, 4);
    lo2_ = new LO2_ADF4360(*this, 112e6);
    ifGain_ = new IFGain_ADL5201(*this);
    lfGain_ = new LFGain_AD8370(*this);
    rfAttenuator_ = new Attenuator_HMC624(*this);
    voltageMonitor_ = new VoltMon_AD7888(*this);
}

void RFControl::createDrivers500()
{
    adc_ = new ADC_LT2261(*this);
    for (int i = 0; i < 5; ++i)
        monitorAdc_[i] = new ADC_ADT7411(*this, kMonitorAdcBase[i], i >= 2, 1024, 7.0, 2.25, 28.0 / 9.0,
                                         2.25 / 1024.0, 7.0 / 1024.0, 1.0 / 1023.0);
    tempSensor_ = new TempSense_LM95214(*this, kTempSensorBase);
    mfcTempSensor_ = new TempSense_LM95214(*this, kMfcTempSensorBase);
    auxDac_ = new DAC121S101(*this, chipSelect(&cControlRegisters::AuxDACChipSelect), 2000);
    dualDac_ = new DAC_AD5322(*this, m_controlRegisters ? m_controlRegisters->MFCDACBase : 0, 64);
    cgen_ = new CGen_ADF4106(*this);
    if (rfOption(OPT_USE_EXTERNAL_LO1))
        externalSigGen_ = new External_SigGen(*this);
    if (boardRevision_ != 9) {
        if (boardRevision_ >= 6) {
            lo1ClockSynth_ = new LO_LMX2571(*this, chipSelect(&cControlRegisters::LO1ClockChipSelect));
            loType_ = 1;
        } else {
            loType_ = 0;
        }
        lo1_ = new LO_ADF5355(*this, 0, chipSelect(&cControlRegisters::LO1ChipSelect));
        pll_ = new PLL_ADF4155(*this, chipSelect(&cControlRegisters::PLLChipSelect));
        lo2_ = new LO2_HMC833LP6GE(*this, 112e6);
        refOscDac_ = new DAC121S101(*this, chipSelect(&cControlRegisters::RefDACChipSelect), 2048);
    } else {
        lo1_ = new LO_LMX2594(*this, m_controlRegisters ? m_controlRegisters->LO1SynthBase : 0);
        lo2_ = new LO2_HMC704LP4E(*this, 112e6, 1.12e9, 4.48e9);
        refOscDac_ = new DAC_AD5680(*this, chipSelect(&cControlRegisters::RefDACChipSelect), 0x20000);
        loType_ = 2;
    }
    tgLo_ = new LO_ADF5355(*this, 1, chipSelect(&cControlRegisters::TGLOChipSelect));
    ifGain_ = new IFGain_ADL5201(*this);
    if (boardRevision_ >= 3)
        ifAttenuator_ = new IFAttenuator_DAT31R5(*this);
    else
        ifAttenuator_ = new IFAttenuator_HMC759LP3E(*this);
    rfAttenuator_ = new Attenuator_PE43704(*this, chipSelect(&cControlRegisters::RFAttenChipSelect));
    rfAttenuator2_ = new Attenuator_PE43704(*this, chipSelect(&cControlRegisters::RFAtten2ChipSelect));
    rf1dBAttenuator_ = new Attenuator_HMC939A(*this, m_controlRegisters ? m_controlRegisters->MFCAttenReg : 0);
    gps_ = new GPS_SL869v2(*this);
}

void RFControl::InitializeHardware()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (product_)
        product_->InitializeProduct();
    CalibrationBase* calibration = dataManager_ ? dataManager_->GetCalibration() : nullptr;

    openTransaction();
    for (iADC* m : monitorAdc_)
        if (m)
            m->Initialize();
    if (tempSensor_)
        tempSensor_->Initialize();
    if (mfcTempSensor_)
        mfcTempSensor_->Initialize();
    if (refOscDac_)
        refOscDac_->Initialize();
    if (auxDac_)
        auxDac_->Initialize();
    if (dualDac_)
        dualDac_->Initialize();
    if (cgen_)
        cgen_->Initialize();
    if (lo1ClockSynth_) {
        SetLO1ClockEnable(true);
        SetLO1ClockBypass(false);
        lo1ClockSynth_->Initialize(calibration);
    }
    SetLO1LockEn(true);
    if (lo2_)
        lo2_->Initialize(calibration);
    if (lo1_)
        lo1_->Initialize(calibration);
    if (pll_)
        pll_->Initialize(calibration);
    if (ifGain_) {
        ifGain_->Initialize();
        ifGain_->SetGain(17.0);
    }
    if (lfGain_)
        lfGain_->Initialize();
    if (ifAttenuator_) {
        ifAttenuator_->Initialize();
        ifAttenuator_->SetAttenuation(17.0);
    }
    if (rfAttenuator_) {
        rfAttenuator_->Initialize();
        rfAttenuator_->SetAttenuation(0.0, 0);
    }
    if (rf1dBAttenuator_) {
        rf1dBAttenuator_->Initialize();
        rf1dBAttenuator_->SetAttenuation(0.0);
    }
    if (rfAttenuator2_) {
        rfAttenuator2_->Initialize();
        rfAttenuator2_->SetAttenuation(0.0, 0);
    }
    SetDataInv(false);
    Set1PPsEnable(false);
    SetTriggerSource(0);
    SetTriggerTransition(1);
    SetIFPowerComputation(false);
    SetTriggerMode(0);
    SetTriggerDelay(0);
    SetSelGps1PpsMode(false);
    closeTransaction();
}

// ---- capability queries ------------------------------------------------------------------------

std::uint8_t RFControl::GetPCBRevision() { return boardRevision_; }
std::uint32_t RFControl::GetFX3Version() { return fx3Version_; }
bool RFControl::IsMFCPresent() { return mfcPresent_; }
bool RFControl::IsMFC18GHzModule() { return mfc18GHz_; }
std::int32_t RFControl::GetLOType() { return loType_; }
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

std::uint64_t RFControl::GetFPGASerial()
{
    RFLOG(LOG_HW, "RFControl::GetFPGASerial");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint64_t w0 = fieldValueQuiet(&cControlRegisters::FPGASerialReg0, &cControlRegisters::FPGASerial0);
    const std::uint64_t w1 = fieldValueQuiet(&cControlRegisters::FPGASerialReg1, &cControlRegisters::FPGASerial1);
    const std::uint64_t w2 = fieldValueQuiet(&cControlRegisters::FPGASerialReg2, &cControlRegisters::FPGASerial2);
    const std::uint64_t w3 = fieldValueQuiet(&cControlRegisters::FPGASerialReg3, &cControlRegisters::FPGASerial3);
    return (w3 << 48) | (w2 << 32) | (w1 << 16) | w0;
}

std::uint32_t RFControl::QueryFX3Version()
{
    RFLOG(LOG_HW, "RFControl::QueryFX3Version");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::uint8_t major = 0, minor = 0;
    if (!usb_ || !usb_->GetVersion(&major, &minor))
        return 0;
    return major * 100u + minor;
}

}  // namespace KVX_API
