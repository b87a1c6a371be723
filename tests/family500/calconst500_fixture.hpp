#pragma once
// The fixture of the 500/600 family's calibration-constant unit tests: the recording
// connection object with a flash folder per area, a recording hardware object whose RF
// control hands out a recording reference-oscillator DAC, fixed instrument answers for
// the header, a fresh settings root, and the process-wide constant state emptied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "family500/calconst/CalibConstantBase.hpp"
#include "platform/settings.hpp"
#include "tests/family500/calfile500_writer.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace kvx::family500test {

class CalConst500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_CAL_DATA);
        KVX_API::GLOGGER().resetLog();
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
        dm.UseFlashFolders(root_.path() / "flash");
        dm.recorder().answer<double>("GetDeviceTemperature", 41.25);
        dm.recorder().output<std::uint8_t>("GetFirmwareVersion", 0, 1);
        dm.recorder().output<std::uint8_t>("GetFirmwareVersion", 1, 7);
        dm.recorder().output<std::uint8_t>("GetHWVersion", 0, 11);
        dm.recorder().output<std::wstring>("GetDeviceNomenclature", 0, L"KVX518A");
        dm.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"B0C0500");
        dm.recorder().answer<const char*>("GetErrorString", "some error");
        hw.recorder().answer<KVX_API::RFControlBase*>("GetRFControl", &rf);
        rf.recorder().answer<KVX_API::iDAC*>("GetRefOscDAC", &dac);
        rf.recorder().answer<std::uint32_t>("GetFWMajorRev", 2);
        rf.recorder().answer<std::uint32_t>("GetFWMinorRev", 3);
        hw.capabilities.RefOscDACMax = 1023;
        hw.capabilities.RefOscDACDefault = 512;
    }
    void TearDown() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
    }

    static Bytes readBytes(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void writeBytes(const std::filesystem::path& p, const Bytes& b)
    {
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                   static_cast<std::streamsize>(b.size()));
    }
    // A file of the system flash, as the flash holds it.
    std::filesystem::path flashFile(const std::string& name) { return dm.FlashFolder(0) / name; }
    void putFlashFile(const std::string& name, const Bytes& b) { writeBytes(flashFile(name), b); }
    // The payload of a flash file whose checksum matches (empty, and a failure, otherwise).
    Bytes flashPayload(const std::string& name)
    {
        const ParsedCalFile p = parseCalFile(readBytes(flashFile(name)));
        EXPECT_TRUE(p.checksumMatches()) << name;
        return p.checksumMatches() ? p.payload : Bytes {};
    }
    // Lines of the shared log holding needle.
    static int logCount(const std::string& needle) { return kvx::test::logCount(needle); }
    // Writes of the reference-oscillator DAC so far.
    int dacWrites() const { return static_cast<int>(rf.recorder().count("RefOscDAC.SetDAC")); }

    kvx::test::ScopedRoot root_;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeDAC dac {rf.recorder(), "RefOscDAC"};
    kvx::fakes::FakeHW hw {dm};
};

}  // namespace kvx::family500test
