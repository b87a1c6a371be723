/*
 * Supplies neutral behaviour for both product bases, so a family overrides just the operations its
 * hardware has. Setters do nothing and keep no state, so a getter's answer does not follow an
 * earlier set. Lock queries answer false and numeric readings zero.
 */
#include "common/product_interfaces.hpp"

namespace KVX_API {

RFControlProduct::~RFControlProduct() = default;
void RFControlProduct::InitializeProduct() {}
void RFControlProduct::ShutdownProduct() {}
double RFControlProduct::ReadTemp() { return 0.0; }
bool RFControlProduct::LO1Locked(bool, bool) { return false; }
bool RFControlProduct::LO1ClockLocked() { return false; }
bool RFControlProduct::LO2Locked() { return false; }
bool RFControlProduct::LO1VcoLocked() { return false; }
bool RFControlProduct::GetLO2Enable() { return false; }
void RFControlProduct::SetLO2Enable(bool) {}
bool RFControlProduct::GetMEAmpEnable() { return false; }
void RFControlProduct::SetMEAmpEnable(bool) {}
bool RFControlProduct::GetMEAmpSelect() { return false; }
void RFControlProduct::SetMEAmpSelect(bool) {}
bool RFControlProduct::GetLFAmpEnable() { return false; }
void RFControlProduct::SetLFAmpEnable(bool) {}
bool RFControlProduct::GetNrmSourceEnable() { return false; }
void RFControlProduct::SetNrmSourceEnable(bool) {}
std::uint32_t RFControlProduct::GetDigitalPathDelaySamples() { return 0; }
void RFControlProduct::SetPreampEnable(bool) {}
void RFControlProduct::SetInputEnable(bool) {}
// Unlike the other bool queries here, this answers true: a family without an input switch counts
// as connected, even after SetInputEnable(false).
bool RFControlProduct::GetInputEnable() { return true; }
bool RFControlProduct::QueryProductOption() { return false; }

DataManagerProduct::~DataManagerProduct() = default;
void DataManagerProduct::Initialize() {}

Status DataManagerProduct::AllowResetOnError(bool* allow)
{
    // Checked before the write, so a null pointer yields a status instead of a crash.
    if (allow == nullptr)
        return errorParameter;
    *allow = true;
    return noError;
}

double DataManagerProduct::GetLO1Freq() { return 0.0; }
void DataManagerProduct::SetLO1FreqEx(double, double, bool) {}
void DataManagerProduct::SetLO1Freq(double) {}
// Accepts either value without storing it: after SetExternalRefEnable(true), GetExternalRefEnable
// below still gives false.
Status DataManagerProduct::SetExternalRefEnable(bool) { return noError; }

Status DataManagerProduct::GetExternalRefEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = false;
    return noError;
}

std::int64_t DataManagerProduct::GetLastElapsedExtRefLockTimeMilliseconds() { return 0; }

}  // namespace KVX_API
