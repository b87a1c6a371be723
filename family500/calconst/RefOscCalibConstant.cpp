/*
 * Holds the single code of the reference oscillator's DAC and sends it to the hardware whenever a
 * new code is accepted. A code comes either from a measurement through SetDACValue or from a
 * stored payload through DeserializePayload; both check it against dacMax before keeping it, put
 * the table in force and finish with writeDac. SetCalibData and GetCalibData are unsigned fronts
 * over SetDACValue and GetDACValue.
 */
#include "family500/calconst/RefOscCalibConstant.hpp"

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {
// Without a capability record: the range and mid-scale code of a 10-bit DAC.
constexpr std::uint32_t kRefOscCalibConstantDacMax = 1023, kRefOscCalibConstantDacDefault = 512;
}  // namespace

RefOscCalibConstant::RefOscCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware)
{
    expectedVersion = 0;
    description = "Reference Oscillator calibration constants";
    SetDebugPath(kDebugPath);
}

RefOscCalibConstant::~RefOscCalibConstant() = default;

std::uint32_t RefOscCalibConstant::dacMax()
{
    const KVX_API::HardwareCapabilities* caps = hw.GetHardwareCapabilities();
    return caps != nullptr ? caps->RefOscDACMax : kRefOscCalibConstantDacMax;
}

void RefOscCalibConstant::writeDac()
{
    // Without RF control or a DAC the write is skipped silently: the code is still kept and in
    // force, and the callers still return noError.
    KVX_API::RFControlBase* rf = hw.GetRFControl();
    KVX_API::iDAC* dac = rf != nullptr ? rf->GetRefOscDAC() : nullptr;
    if (dac != nullptr)
        dac->SetDAC(dacCode, 0);
}

Status RefOscCalibConstant::SetDACValue(std::int32_t code)
{
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (code < 0 || static_cast<std::uint32_t>(code) > dacMax())
        return errorParameter;
    dacCode = static_cast<std::uint32_t>(code);
    CaptureStartTemperature();
    RefreshHeader();
    SetEnabled(true);
    writeDac();
    return noError;
}

Status RefOscCalibConstant::GetDACValue(std::int32_t* code)
{
    if (code == nullptr)
        return errorParameter;
    if (IsValid()) {
        *code = static_cast<std::int32_t>(dacCode);
    } else {
        const KVX_API::HardwareCapabilities* caps = hw.GetHardwareCapabilities();
        *code = static_cast<std::int32_t>(caps != nullptr ? caps->RefOscDACDefault : kRefOscCalibConstantDacDefault);
    }
    return noError;
}

Status RefOscCalibConstant::SetCalibData(std::uint32_t code)
{
    if (code > dacMax())
        return errorParameter;
    return SetDACValue(static_cast<std::int32_t>(code));
}

Status RefOscCalibConstant::GetCalibData(std::uint32_t* code)
{
    if (code == nullptr)
        return errorParameter;
    std::int32_t v = 0;
    const Status st = GetDACValue(&v);
    *code = static_cast<std::uint32_t>(v);
    return st;
}

Status RefOscCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    PayloadWriter w;
    // The version goes to offset 0 and the code to offset 4, where DeserializePayload looks for
    // them.
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(expectedVersion));
    w.Put<std::uint32_t>(dacCode);
    return w.Release(data, size);
}

Status RefOscCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Out of force until all checks have passed. A refused payload leaves the old dacCode in the
    // member and the DAC as it was.
    SetEnabled(false);
    const PayloadReader r(data, size);
    std::int32_t version = 0;
    std::uint32_t code = 0;
    if (!r.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    // Recorded before the comparison, so the version of a refused payload can still be seen.
    loadedVersion = version;
    if (version != expectedVersion || !r.Field(4, code))
        return errorInvalidCalibConstantFileFormat;
    // The DAC masks its code on the wire: a code outside its range would tune elsewhere.
    if (code > dacMax()) {
        KVX_LOG(KVX_API::LOG_ERROR, "RefOscCalibConstant: stored DAC code %u is out of range", code);
        return errorInvalidCalibConstantFileFormat;
    }
    dacCode = code;
    SetEnabled(true);
    writeDac();
    return noError;
}

}  // namespace KVX500_API
