/*
 * Switches the instrument between its internal and an external frequency reference, waits for the
 * reference clock to lock, and passes LO1 requests on to the hardware object. A switch first
 * selects the source at the RF control and the clock generator, then runs the lock wait, which
 * leaves its duration behind for the elapsed-time query. The request is remembered apart from the
 * hardware state, so reading it back touches no hardware.
 */
#include "family500/hw/DataManager500.hpp"

#include <chrono>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/poll.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using namespace KVX_API;

DataManager500::DataManager500(FamilyContext500&, RFControlBase& rfControl, cHW& hw, CalibrationBase* calibration)
    : m_rfControl(rfControl), m_hw(hw), m_calibration(calibration)
{}

DataManager500::~DataManager500() = default;

double DataManager500::GetLO1Freq()
{
    // LO type 1 takes the frequency from the PLL, other types from LO1. When that object is absent
    // the answer is 0.0, which stands for "no LO" and not for a tuned frequency.
    iLO* lo = m_rfControl.GetLOType() == 1 ? m_rfControl.GetPLL() : m_rfControl.GetLO1();
    return lo != nullptr ? lo->GetLOFreq() : 0.0;
}

void DataManager500::SetLO1FreqEx(double freq, double centreFreq, bool writeAllRegisters)
{
    m_hw.SetLO1FreqEx(freq, centreFreq, writeAllRegisters);
}

void DataManager500::SetLO1Freq(double freq) { m_hw.SetLO1Freq(freq); }

Status DataManager500::SetExternalRefEnable(bool enable)
{
    KVX_LOG(LOG_SETTINGS | LOG_TRACE, "-DataManager500::SetExternalRefEnable(%d)", enable ? 1 : 0);
    // The first call goes through even when the selection already matches, so the generator is set
    // and a lock awaited at least once. Later calls for the current selection return 0 without a
    // wait.
    if (!m_firstExtRefCall && m_rfControl.GetExtRefSelect() == enable)
        return 0;

    m_rfControl.SetExtRefSelect(enable);
    iCGen* cgen = m_rfControl.GetCGen();
    Status result = 0;
    if (enable) {
        (void)m_rfControl.RefClkLockedSticky();  // clears the sticky indicator
        m_rfControl.SetExtRefSelect(true);
        if (cgen != nullptr)
            cgen->SelectExternalReference();
        KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: Locking to external reference...");
        if (!lockLoop()) {
            result = errorOscUnlockLocal;
            KVX_LOG(LOG_REFOSC,
                    "SetExternalRefEnable: Failed to lock to external reference, will relock to internal reference");
        }
    } else {
        if (cgen != nullptr)
            cgen->SelectInternalReference();
        // The outcome of this wait is dropped, so only the external branch can return
        // errorOscUnlockLocal; the lock time is recorded all the same.
        KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: Locking to internal reference...");
        (void)lockLoop();
    }
    m_firstExtRefCall = false;
    // Recorded even when the lock failed, so GetExternalRefEnable then answers true.
    m_externalRefRequested = enable;
    return result;
}

bool DataManager500::lockLoop()
{
    const kvx::platform::Clock& clock = kvx::platform::currentClock();
    const auto start = clock.steadyNow();
    const auto elapsedMs = [&clock, start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count();
    };
    KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: Entering ext lock loop");
    // No pause of its own: each check waits a synchronized millisecond on the instrument.
    const kvx::platform::PollResult lock = kvx::platform::pollUntil(
        [&] {
            // The indicator reads false while the clock has held its lock.
            const bool firstLock = !m_rfControl.RefClkLockedSticky();
            KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: firstLock = %d", firstLock ? 1 : 0);
            m_rfControl.SynchronizedSleep(1);
            bool locked = false;
            if (firstLock) {
                const std::int64_t firstLockTime = elapsedMs();
                KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: firstLockTime = %d ms.", static_cast<int>(firstLockTime));
                std::int64_t settled = 0;
                // With a first lock seen at 40 ms, this loop ends once 240 ms or more have passed,
                // and the indicator is read again. If the lock was lost meanwhile, the check
                // returns false and the next one starts over with a new first lock.
                do {
                    m_rfControl.SynchronizedSleep(1);
                    settled = elapsedMs() - firstLockTime;
                    KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: settlingTime = %d ms. Have waited for %d ms.",
                            static_cast<int>(kSettlingMs), static_cast<int>(settled));
                } while (settled < kSettlingMs);
                locked = !m_rfControl.RefClkLockedSticky();
                KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: locked = %d", locked ? 1 : 0);
            }
            KVX_LOG(LOG_REFOSC, "SetExternalRefEnable: msElapsed = %d ms.", static_cast<int>(elapsedMs()));
            return locked;
        },
        std::chrono::milliseconds(kLockLimitMs), std::chrono::nanoseconds::zero());
    // Covers the whole wait including the settling time, and is written for a failed wait too.
    m_lastExtRefLockTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(lock.elapsed).count();
    return lock.met;
}

Status DataManager500::GetExternalRefEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = m_externalRefRequested;
    KVX_LOG(LOG_TRACE, "-DataManager500::GetExternalRefEnable()=%d", m_externalRefRequested ? 1 : 0);
    return 0;
}

std::int64_t DataManager500::GetLastElapsedExtRefLockTimeMilliseconds() { return m_lastExtRefLockTimeMs; }

}  // namespace KVX500_API
