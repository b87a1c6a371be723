// Connect outcomes against the emulated instrument: POST codes, firmware minimums, USB 2,
// minimal connect, ignoring errors, and the order in which the back-end objects appear.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/flash/FlashServices.hpp"
#include "tests/api/connection/test_backend.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;
using kvx::conntest::events;
using kvx::conntest::Minimums;

// Everything but the family keeps its default, so instruments built here can differ in behaviour
// by family alone. Index 0 is the 300 family and 1 the 500 family.
kvx::emu::InstrumentConfig family(int f)
{
    kvx::emu::InstrumentConfig c;
    c.family = f;
    return c;
}

class Connect : public kvx::conntest::ConnFixture {
protected:
    // Scans the emulator's request log for command 23. The answer covers a whole row, so the log
    // has to start empty with each new instrument: the USB 2 rows expect false right after rows
    // that expect true.
    bool postRequested() const
    {
        for (const auto& r : emu_->instrument().requests())
            if (r.command == 23)
                return true;
        return false;
    }
};

struct Case {
    const char* name;
    int family;
    bool usb3;
    std::vector<std::uint16_t> post;
    std::uint64_t options;
    // In order: FPGA major, FPGA minor, FX3 major, FX3 minor. Zeros demand nothing, so {0, 0, 1,
    // 41} tests the FX3 version alone.
    Minimums minimums;
    std::uint16_t fpga;  // firmware-revision register: major << 8 | minor
    Status result;
    // Differs from result == 0: a POST error is reported but leaves the instrument connected,
    // while USB 2 and firmware that is too old do not.
    bool connectedAfter;
    bool postAsked;
};

TEST_F(Connect, OutcomeTable)
{
    const std::uint64_t minimal = OPT_MINIMAL_CONNECT, ignore = OPT_IGNORE_ERRORS_ON_CONNECT;
    // 0x0378 is 3 << 8 | 120, so firmware 3.120 meets a minimum of 3.120 and 0x0377 (3.119) misses
    // it. 0x02C8 is 2.200, which fails against 3.0 because the major number decides before the
    // minor. With the codes {6, 2} the status is 207, the one for the first code.
    const Case cases[] = {
        {"500 family", 1, true, {}, 0, {}, 0x0378, 0, true, true},
        {"300 family", 0, true, {}, 0, {}, 0x0378, 0, true, true},
        {"USB 2", 1, false, {}, 0, {}, 0x0378, 205, false, false},
        {"USB 2, minimal", 1, false, {}, minimal, {}, 0x0378, 0, true, false},
        {"POST 1", 1, true, {1}, 0, {}, 0x0378, 201, true, true},
        {"POST 6", 1, true, {6, 2}, 0, {}, 0x0378, 207, true, true},
        {"POST 7", 1, true, {7}, 0, {}, 0x0378, 208, true, true},
        {"POST 9", 1, true, {9}, 0, {}, 0x0378, 302, true, true},
        {"POST 6, ignoring errors", 1, true, {6}, ignore, {}, 0x0378, 0, true, true},
        {"FPGA 3.119 below 3.120", 1, true, {}, 0, {3, 120, 0, 0}, 0x0377, 102, false, true},
        {"FPGA 3.120 equal", 1, true, {}, 0, {3, 120, 0, 0}, 0x0378, 0, true, true},
        {"FPGA 2.200 below 3.0", 0, true, {}, 0, {3, 0, 0, 0}, 0x02C8, 102, false, true},
        {"FX3 1.40 below 1.41", 1, true, {}, 0, {0, 0, 1, 41}, 0x0378, 102, false, true},
        {"FX3 1.40 equal", 1, true, {}, 0, {0, 0, 1, 40}, 0x0378, 0, true, true},
        {"old firmware allowed", 1, true, {}, OPT_ALLOW_INVALID_CAL_DATA, {9, 0, 9, 0}, 0x0378, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = c.family;
        cfg.usb3 = c.usb3;
        cfg.postErrors = c.post;
        // The object is built with no options set. The row's own options follow just before
        // Connect, so that they act on the connect alone.
        options(0);
        auto& dm = make(cfg);
        // Needs the instrument that make has just built, and has to come before Connect, which
        // compares this register with the minimums.
        inst().setReg(kvx::conntest::kFirmwareRevRegister, c.fpga);
        kvx::conntest::setMinimums(c.minimums);
        // A non-zero start value, so that the 0 expected below under the ignore option can only
        // come from Connect.
        cDataManager::PostLevel() = 2;
        options(c.options);
        EXPECT_EQ(dm.Connect(0, true), c.result);
        EXPECT_EQ(dm.Controller()->IsConnected(), c.connectedAfter);
        EXPECT_EQ(postRequested(), c.postAsked);
        if (c.options & ignore) {
            EXPECT_EQ(cDataManager::PostLevel().load(), 0);
        }
        if (c.result == 0) {
            EXPECT_NE(dm.GetHW(), nullptr);
            EXPECT_NE(dm.GetDataManagerProduct(), nullptr);
        }
        options(0);
    }
}

TEST_F(Connect, CreationOrderByFamily)
{
    {
        auto& dm = make(family(0));
        // Drops whatever building the object logged; the list then starts with Connect's own
        // events.
        kvx::conntest::clearEvents();
        ASSERT_EQ(dm.Connect(0, true), 0);
        const auto e = events();
        // The min keeps the range inside the list when fewer events came; the comparison then
        // fails instead of reading past the end.
        const std::vector<std::string> head(e.begin(), e.begin() + std::min<std::size_t>(4, e.size()));
        EXPECT_EQ(head,
                  (std::vector<std::string> {"cHW", "cCalibration", "DataManagerProduct(calibration given)",
                                             "GetHardwareLimits"}));
        EXPECT_EQ(dm.Limits().MaxCenterFreq, 6.5e9) << "the limits come from the family";
        EXPECT_EQ(dm.Flash()->FileSystem(0), nullptr) << "the 300 family has no flash file system";
    }
    kvx::conntest::clearEvents();
    {
        auto& dm = make(family(1));
        kvx::conntest::clearEvents();
        ASSERT_EQ(dm.Connect(0, true), 0);
        const auto e = events();
        const std::vector<std::string> head(e.begin(), e.begin() + std::min<std::size_t>(5, e.size()));
        // The limits are read again once the flash (and with it the model name) is there.
        EXPECT_EQ(head,
                  (std::vector<std::string> {"cHW", "DataManagerProduct(calibration null)", "GetHardwareLimits",
                                             "GetHardwareLimits", "cCalibration"}));
        EXPECT_NE(dm.Flash()->FileSystem(0), nullptr) << "mounted before the calibration object exists";
        EXPECT_NE(dm.GetCalibration(), nullptr);
    }
}

TEST_F(Connect, ReconnectRecreatesBackendObjectsAndMinimalStopsEarly)
{
    auto& dm = make({});
    options(OPT_MINIMAL_CONNECT);
    ASSERT_EQ(dm.Connect(0, true), 0);
    EXPECT_EQ(dm.GetCalibration(), nullptr) << "minimal connect creates no calibration object";
    EXPECT_NE(dm.GetHW(), nullptr);
    options(0);
    dm.Disconnect();
    // Cleared after Disconnect, so the destructor events below come from the second Connect: the
    // old objects outlive the disconnect and are replaced on reconnecting.
    kvx::conntest::clearEvents();
    ASSERT_EQ(dm.Connect(0, true), 0);
    const auto e = events();
    // Stops the test before the indexing below could run past a shorter list.
    ASSERT_GE(e.size(), 3u);
    // Objects that hold a reference to the cHW go before it.
    EXPECT_EQ(e[0], "~DataManagerProduct");
    EXPECT_EQ(e[1], "~cHW");
    EXPECT_EQ(e[2], "cHW");
}

TEST_F(Connect, WithoutBackendOrInstrument)
{
    auto& dm = make({}, /*withBackend=*/false);
    dm.UseBackendExports(1, nullptr);  // as when the family's library is not linked
    EXPECT_EQ(dm.Connect(0, true), 9901) << "no back-end library for the family";
    EXPECT_EQ(dm.GetHW(), nullptr);
    // This object has its back-end, so the 101 comes from device index 5 and not from a missing
    // library.
    auto& other = make({});
    EXPECT_EQ(other.Connect(5, true), 101) << "no such device";
}

TEST_F(Connect, SearchListsTheInstrument)
{
    kvx::emu::InstrumentConfig c;
    c.serial = "B777";
    // Nothing is connected: the search has to find the instrument from its mere presence.
    make(c);
    std::vector<DeviceSearchEntry> found;
    EXPECT_EQ(cDataManager::Search(false, found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].deviceId, 0);
    EXPECT_EQ(found[0].serialNumber, L"B777");
}

}  // namespace
