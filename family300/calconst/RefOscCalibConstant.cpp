/*
 * Keeps the reference oscillator's DAC code together with the temperature at which it was set, and
 * writes the code to the DAC when it is accepted. SetDACValue takes a new code and reads the
 * temperature; DeserializePayload takes both from stored data. Either way the members are updated
 * first, then loaded is raised and writeDac sends the code. Capabilities, RF control, sensor and
 * DAC are looked up at each use and may be absent.
 */
#include "family300/calconst/RefOscCalibConstant.hpp"

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {
// Readings outside this closed range, in deg C, are treated as failed.
constexpr double kMinTemperature = -100.0, kMaxTemperature = 100.0;
constexpr std::uint32_t kDefaultDacMax = 1023, kDefaultDacCode = 512;
}  // namespace

RefOscCalibConstant::RefOscCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(1);
    Reset();
}

RefOscCalibConstant::~RefOscCalibConstant() = default;

void RefOscCalibConstant::Reset()
{
    const HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
    // Revision 7 writes version 1 with a temperature, revision 6 writes version 0 without. Unknown
    // capabilities also give version 0.
    extendedFormat = caps != nullptr && caps->BoardRevision > 6 ? 1 : 0;
    expectedVersion = extendedFormat ? 1 : 0;
    calTemperature = 0.0;
    hasCalTemperature = 0;
}

std::uint32_t RefOscCalibConstant::dacMax() const
{
    const HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
    return caps != nullptr ? caps->RefOscDACMax : kDefaultDacMax;
}

// Does nothing when the hardware, its RF control or the DAC is absent, so a code can still be
// loaded without a device.
void RefOscCalibConstant::writeDac()
{
    RFControlBase* rf = hw != nullptr ? hw->GetRFControl() : nullptr;
    iDAC* dac = rf != nullptr ? rf->GetRefOscDAC() : nullptr;
    if (dac != nullptr)
        dac->SetDAC(static_cast<std::uint32_t>(dacCode));
}

Status RefOscCalibConstant::SetDACValue(std::int32_t code)
{
    // The DAC masks its code on the wire: a code outside its range would tune elsewhere.
    if (code < 0 || static_cast<std::uint32_t>(code) > dacMax())
        return errorParameter;
    dacCode = code;
    RFControlBase* rf = hw != nullptr ? hw->GetRFControl() : nullptr;
    iTempSense* sensor = rf != nullptr ? rf->GetTempSensor() : nullptr;
    // The first plausible reading ends the loop. A missing sensor skips it altogether and leads to
    // the same error as ten bad readings.
    for (int i = 0; sensor != nullptr && i < kTemperatureTries; ++i) {
        const double t = sensor->GetTemperature();
        // A NaN reading fails both comparisons and counts as a failed try.
        if (t >= kMinTemperature && t <= kMaxTemperature) {
            calTemperature = t;
            hasCalTemperature = 1;
            loaded = 1;
            writeDac();
            return noError;
        }
    }
    KVX_LOG(LOG_ERROR, "RefOscCalibConstant::SetDACValue(%d) - no valid board temperature", code);
    return errorFailed;
}

Status RefOscCalibConstant::GetDACValue(std::int32_t* code)
{
    if (code == nullptr)
        return errorParameter;
    // Until a valid code exists the caller gets the board's default, or 512 when the capabilities
    // are unknown.
    if (IsValid()) {
        *code = dacCode;
    } else {
        const HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
        *code = static_cast<std::int32_t>(caps != nullptr ? caps->RefOscDACDefault : kDefaultDacCode);
    }
    return noError;
}

Status RefOscCalibConstant::GetCalTemperature(double* degC)
{
    if (degC == nullptr)
        return errorParameter;
    // Valid contents are not enough: a version 0 payload supplies a code but no temperature.
    if (!IsValid() || !hasCalTemperature)
        return errorFailed;
    *degC = calTemperature;
    return noError;
}

// Version 0 is two words, 8 bytes; version 1 appends the temperature as a double at offset 8.
Status RefOscCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(dacCode);
    if (extendedFormat)
        w.Put<double>(calTemperature);
    return w.Release(data, size);
}

Status RefOscCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader r(data, size);
    std::int32_t version = 0, code = 0;
    if (!r.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    // Both versions are accepted whatever the board revision, so the layout read depends on the
    // payload and not on extendedFormat.
    if ((version != 0 && version != 1) || !r.Word(4, code))
        return errorInvalidCalibConstantFileFormat;
    double temperature = 0.0;
    if (version == 1) {
        std::vector<double> t;
        if (!r.Array(8, 1, t))
            return errorInvalidCalibConstantFileFormat;
        temperature = t[0];
    }
    // Checked before the members change, so a bad code neither replaces the present one nor
    // reaches the DAC. With a maximum of 1023, a stored 1024 is refused.
    if (code < 0 || static_cast<std::uint32_t>(code) > dacMax()) {
        KVX_LOG(LOG_ERROR, "RefOscCalibConstant: stored DAC code %d is out of range", code);
        return errorInvalidCalibConstantFileFormat;
    }
    dacCode = code;
    calTemperature = temperature;
    hasCalTemperature = version == 1 ? 1 : 0;
    loaded = 1;
    writeDac();
    return noError;
}

}  // namespace KVX300_API
