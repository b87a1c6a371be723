#pragma once
// A recording back-end for the connection object: the register map, definitions and
// product of the RF control tests, with family objects that record their creation and
// the calls that reach them, and firmware minimums the test chooses.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/backend_factory.hpp"
#include "common/channel_correction_base.hpp"
#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace kvx::conntest {

// Every recorded event, in order.
std::vector<std::string> events();
void clearEvents();
void record(const std::string& e);

struct Minimums {
    std::uint32_t fpgaMajor = 0, fpgaMinor = 0, fx3Major = 0, fx3Minor = 0;
};
void setMinimums(const Minimums& m);
// Whether the recording family's external reference locks (it does until told otherwise).
void setExternalReferenceLocks(bool locks);

// Register of the test map that the recording cHW writes inside SetCenterFreq.
inline constexpr std::uint32_t kSetterMarkRegister = 0x7E;
inline constexpr std::uint32_t kFrameDescriptorRegister = 0x43;
inline constexpr std::uint32_t kFirmwareRevRegister = 0x02;

const KVX_API::BackendExports& recordingExports(std::uint32_t family);
// The channel correction the recording calibration reports as active (null: none).
void setActiveChannelCorrection(KVX_API::ChannelCorrectionBase* correction);

// A connection object over an emulated instrument; the clock is manual so that the
// post-connect wait for the next second passes at once.
class ConnFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void options(std::uint64_t mask) { KVX_API::GLOGGER().setCurrentOptionMask(mask); }
    // Installs the instrument and builds a hardware object with the recording back-end.
    KVX_API::cDataManager& make(kvx::emu::InstrumentConfig cfg = {}, bool withBackend = true);
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    std::unique_ptr<kvx::platform::ScopedClock> clockGuard_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cDataManager> dm_;
};

}  // namespace kvx::conntest
