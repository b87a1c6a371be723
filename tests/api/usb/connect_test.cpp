// Connect option matrix, search filters and the other identity operations, against the
// emulated instrument.
#include <fstream>

#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "api/frames/Producer.hpp"
#include "tests/api/usb/usb_test_util.hpp"

namespace {

using kvx::test::cfg300;
using kvx::test::cfg500;
using kvx::test::with;
using KVX_API::cUSBController;

class UsbConnect : public kvx::test::UsbFixture {
protected:
    // Searches the instrument's request log for command 3, so it tells whether the version was
    // asked for over the wire, not whether an answer was used. The rows below expect false after a
    // row that expected true, so each row needs the fresh log that comes with make().
    bool versionRead() const
    {
        for (const auto& r : emu_->instrument().requests())
            if (r.command == 3)
                return true;
        return false;
    }
};

// One row of the matrix: the emulated device and the options going in, then the state expected
// after Connect(0). The result and the open flag are separate because a refused device can stay
// open.
struct ConnectCase {
    const char* name;
    kvx::emu::InstrumentConfig cfg;
    std::uint64_t options;
    int result;
    std::uint32_t family;
    bool extended;
    bool overlapped;
    bool open;
    bool readsVersion;
};

TEST_F(UsbConnect, OptionMatrix)
{
    auto usb2 = [](kvx::emu::InstrumentConfig c) { return with(c, [](auto& x) { x.usb3 = false; }); };
    const std::uint64_t minimal = KVX_API::OPT_MINIMAL_CONNECT, ignore = KVX_API::OPT_IGNORE_ERRORS_ON_CONNECT;
    // On USB 2 the connection is refused with 2 and closed, unless minimal connect or ignoring
    // errors lets it through. Minimal connect also skips the version read and leaves both transfer
    // features off, even on USB 3. An unknown identity gives 1 but leaves the device open, with
    // family 3.
    const ConnectCase cases[] = {
        {"500 on USB 3", cfg500(), 0, 0, 1, true, true, true, true},
        {"500 on USB 3, minimal", cfg500(), minimal, 0, 1, false, false, true, false},
        {"500 on USB 2", usb2(cfg500()), 0, 2, 3, false, false, false, false},
        {"500 on USB 2, minimal", usb2(cfg500()), minimal, 0, 1, false, false, true, false},
        {"500 on USB 2, ignoring errors", usb2(cfg500()), ignore, 0, 1, true, true, true, true},
        {"500 without capabilities",
         with(cfg500(),
              [](auto& c) {
                  c.extendedPackets = 0;
                  c.overlappedWrites = 0;
              }),
         0, 0, 1, false, false, true, true},
        {"300 on USB 3",
         with(cfg300(),
              [](auto& c) {
                  // Both capabilities are announced here, yet the row expects them off: family 0
                  // must not gain extended packets or overlapped writes from what the device
                  // claims.
                  c.extendedPackets = 1;
                  c.overlappedWrites = 1;
              }),
         0, 0, 0, false, false, true, true},
        {"300 on USB 2", usb2(cfg300()), 0, 2, 3, false, false, false, false},
        {"unknown vendor", with(cfg500(), [](auto& c) { c.vendorId = 0x1234; }), 0, 1, 3, false, false, true, false},
        {"bootloader identity",
         with(cfg500(),
              [](auto& c) {
                  c.vendorId = 0x04B4;
                  c.productId = 0x00F3;
              }),
         0, 1, 3, false, false, true, false},
        {"FX3 streaming identity",
         with(cfg500(),
              [](auto& c) {
                  // Differs from the bootloader row only in the product id, 0x00F1 instead of
                  // 0x00F3. That is enough for the connection to succeed and the version to be
                  // read, though the family stays 3.
                  c.vendorId = 0x04B4;
                  c.productId = 0x00F1;
              }),
         0, 0, 3, false, false, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared before make() so that the new controller is not built under the options of the
        // previous row; the row's own options apply from Connect on.
        options(0);
        auto& c = make(k.cfg);
        options(k.options);
        EXPECT_EQ(c.Connect(0), k.result);
        EXPECT_EQ(c.ProductFamily(), k.family);
        EXPECT_EQ(c.ExtendedPackets(), k.extended);
        // The pair limit follows the extended-packet flag, so a row that loses the flag must also
        // drop from 765 to 253 pairs per packet.
        EXPECT_EQ(c.MaxRegisterPairs(), k.extended ? 765u : 253u);
        EXPECT_EQ(c.OverlappedWrites(), k.overlapped);
        EXPECT_EQ(c.IsConnected(), k.open);
        EXPECT_EQ(versionRead(), k.readsVersion);
    }
}

TEST_F(UsbConnect, MissingDeviceFailsAndConnectClearsAnEarlierDisconnect)
{
    auto& c = make(cfg500());
    // The state is set through this controller's producer but read through static functions, so it
    // is shared by the whole process and would outlast the test if nothing cleared it.
    c.GetProducer()->SetDisconnected(true, errorDisconnectedDeviceRemoved);
    // Only index 0 exists on the bus. Connect fails, yet the next line finds the old disconnect
    // gone, so clearing it does not depend on finding a device.
    EXPECT_EQ(c.Connect(3), 1);
    EXPECT_FALSE(KVX_API::Producer::IsDisconnected());
    EXPECT_EQ(c.Connect(0), 0);
    // Removal of the open device is the process-wide disconnect 3101.
    inst().remove();
    EXPECT_TRUE(KVX_API::Producer::IsDisconnected());
    EXPECT_EQ(KVX_API::Producer::DisconnectCode(), errorDisconnectedDeviceRemoved);
    inst().reattach();
    EXPECT_EQ(c.Connect(0), 0);
    EXPECT_FALSE(KVX_API::Producer::IsDisconnected());
}

TEST_F(UsbConnect, ConstructionFlushesAndReadsTheNomenclature)
{
    auto& c = connected(cfg500());
    EXPECT_EQ(c.GetDeviceNomenclature(true), L"KVXxxx");  // nothing was open at construction
    // Passing false reads the device again and also refreshes the stored name, which is why the
    // following call with true no longer returns the placeholder.
    EXPECT_EQ(c.GetDeviceNomenclature(false), L"KVX503A");
    EXPECT_EQ(c.GetDeviceNomenclature(true), L"KVX503A");
    // A block whose CRC does not match gives the placeholder.
    inst().setBlockHeader(0, 0x0BAD, 1024);
    EXPECT_EQ(c.GetDeviceNomenclature(false), L"KVXxxx");
    // Serial number and product text still come through while the CRC of block 0 is wrong, so they
    // do not depend on that block.
    EXPECT_EQ(c.GetSerialNumber(), L"B000001");
    EXPECT_EQ(c.GetProduct(), L"KVX Spectrum Analyzer");

    // A long model text is cut to 15 characters.
    auto& d = connected(with(cfg500(), [](auto& x) { x.model = "KVX503A-WITH-A-LONG-NAME"; }));
    EXPECT_EQ(d.GetDeviceNomenclature(false), L"KVX503A-WITH-A-");
}

class UsbSearch : public kvx::test::UsbFixture {
protected:
    // Puts five devices on the bus in the order S0 to S4. The order matters, because tests address
    // them by bus index. make() has to come first: it creates the controller and the first
    // instrument that the others join.
    void SetUp() override
    {
        UsbFixture::SetUp();
        make(with(cfg500(), [](auto& c) {
            c.model = "KVX503A";
            c.serial = "S0";
        }));
        // The lower-case model name checks that the filter ignores case.
        emu_->bus().add(with(cfg300(), [](auto& c) {
            c.model = "kvx306b";
            c.serial = "S1";
        }));
        // A valid identity with a model outside the known list: the default search drops it, and
        // the option for all models brings it in.
        emu_->bus().add(with(cfg500(), [](auto& c) {
            c.model = "KVX999";
            c.serial = "S2";
        }));
        // A known model behind a foreign vendor id. No filtered search returns it, not even the
        // one for all models, so the identity is checked apart from the name.
        emu_->bus().add(with(cfg500(), [](auto& c) {
            c.vendorId = 0x1234;
            c.model = "KVX503A";
            c.serial = "S3";
        }));
        // Without a product block there is no model name to match, so this device appears only
        // when the model check is lifted.
        emu_->bus().add(with(cfg500(), [](auto& c) {
            c.writeProductBlock = false;
            c.serial = "S4";
        }));
    }
    // Returns the serial numbers in search order; the tests compare whole vectors, so a changed
    // order fails as well as a missing device.
    std::vector<std::string> serials()
    {
        std::vector<std::string> s;
        for (auto& r : ctl_->Search())
            s.emplace_back(r.serialNumber.begin(), r.serialNumber.end());
        return s;
    }
    void writeMru(const std::string& model, const std::string& serial)
    {
        // The directory has to exist first, because an ofstream that cannot open its file reports
        // nothing here. The stream is a temporary, so the file is flushed and closed before the
        // function returns.
        kvx::platform::ensurePrivateDir(kvx::platform::nightjarDir());
        std::ofstream(kvx::platform::nightjarDir() / "nj_most_recent_connected_instrument.txt") << model << "\n"
                                                                                                << serial << "\n";
    }
};

TEST_F(UsbSearch, Filters)
{
    struct Case {
        const char* name;
        std::uint64_t options;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"known models, any case", 0, {"S0", "S1"}},
        {"all models", KVX_API::OPT_ALLOW_CONNECT_ALL_MODELS, {"S0", "S1", "S2", "S4"}},
        {"bypassing calibration files", KVX_API::OPT_BYPASS_CAL_FILES, {"S0", "S1", "S2", "S4"}},
        {"recent-instrument limit without a file", KVX_API::OPT_LIMIT_USB_SEARCH_MRU, {"S0", "S1"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        options(k.options);
        EXPECT_EQ(serials(), k.expect);
        EXPECT_FALSE(ctl_->IsConnected());  // search leaves nothing open
    }
    // The options of the last row still hold: with no file to limit the search, it falls back to
    // the known models and finds two.
    const auto records = ctl_->Search();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].nomenclature, L"kvx306b");  // kept as read
    EXPECT_EQ(records[1].deviceIndex, 1);
}

TEST_F(UsbSearch, MostRecentInstrumentFile)
{
    // KVX999 is not a known model, yet the search finds it: a match with the file takes the place
    // of the model list.
    writeMru("KVX999", "S2");
    options(KVX_API::OPT_LIMIT_USB_SEARCH_MRU);
    EXPECT_EQ(serials(), (std::vector<std::string> {"S2"}));
    // S0 exists but its model is KVX503A, so the pair fits no device. The result is empty, unlike
    // the case without a file, which falls back to the known models.
    writeMru("KVX999", "S0");  // the pair must match both
    EXPECT_TRUE(serials().empty());

    // Disconnect with the option writes the file for the connected instrument.
    ASSERT_EQ(ctl_->Connect(0), 0);
    // The name stored at construction is the placeholder, since nothing was open then. It has to
    // be refreshed while connected, so that the file pairs the real model with S0 and the next
    // search can match it.
    ctl_->UpdateDeviceNomenclature();
    EXPECT_FALSE(ctl_->Disconnect());
    EXPECT_EQ(serials(), (std::vector<std::string> {"S0"}));
}

TEST_F(UsbSearch, AvailableFx3DevicesAreUnfiltered)
{
    const auto all = ctl_->SearchAvailableFX3Devices();
    // All five count, including the foreign vendor id and the device without a product block.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3].serialNumber, "S3");
    EXPECT_EQ(all[3].product, "KVX Spectrum Analyzer");
    EXPECT_EQ(all[3].deviceIndex, 3);
}

TEST_F(UsbConnect, RebootWaitsForTheDeviceToReturn)
{
    kvx::platform::ManualClock clock;
    // Routes time through the manual clock, so the waits asserted below are measured on it and not
    // on the wall clock. Being declared after the clock, the scope ends first and never refers to
    // a destroyed one.
    kvx::platform::ScopedClock use(clock);
    auto& c = make(cfg500());
    const auto t0 = clock.steadyNow();
    EXPECT_TRUE(c.Reboot(0));
    EXPECT_LT(clock.steadyNow() - t0, std::chrono::seconds(4));

    inst().setRebootReturns(false);
    const auto t1 = clock.steadyNow();
    EXPECT_FALSE(c.Reboot(0));
    // When the device stays away, the call keeps trying for at least 32 seconds before it returns
    // false.
    EXPECT_GE(clock.steadyNow() - t1, std::chrono::seconds(32));
    EXPECT_FALSE(c.Reboot(0));  // nothing left to open
}

TEST_F(UsbConnect, ResetOnConnectPolicy)
{
    auto& c = make(cfg500());
    // With the bypass option nothing is reset, and the device is not left open either; the caller
    // still has to connect.
    options(KVX_API::OPT_BYPASS_REBOOT_ON_CONNECT);
    EXPECT_FALSE(c.ResetDeviceOnConnect(0));
    EXPECT_FALSE(c.IsConnected());
    options(0);
    EXPECT_TRUE(c.ResetDeviceOnConnect(0));
    EXPECT_TRUE(c.IsConnected());
    // The matrix shows that Connect accepts this identity, but the reset on connect refuses it,
    // even though the bypass option is off.
    auto& d = make(with(cfg500(), [](auto& x) {
        x.vendorId = 0x04B4;
        x.productId = 0x00F1;
    }));
    EXPECT_FALSE(d.ResetDeviceOnConnect(0));
}

TEST_F(UsbConnect, VersionPostAndBootloaders)
{
    auto& c = connected(with(cfg500(), [](auto& x) {
        x.fwMajor = 2;
        x.fwMinor = 7;
        // Three codes against an array of two: the reported count must be the number stored, 2,
        // and not the number the device has.
        x.postErrors = {7, 3, 9};
    }));
    std::uint8_t major = 0, minor = 0;
    EXPECT_TRUE(c.GetVersion(&major, &minor));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    int count = -1;
    std::uint32_t codes[2] = {};
    EXPECT_FALSE(c.GetPOST(nullptr, codes));
    EXPECT_FALSE(c.GetPOST(&count, nullptr));
    EXPECT_TRUE(c.GetPOST(&count, codes, 2));  // no more codes than the array holds
    EXPECT_EQ(count, 2);
    EXPECT_EQ(codes[0], 7u);
    EXPECT_EQ(codes[1], 3u);
    inst().setPostErrors({});
    EXPECT_TRUE(c.GetPOST(&count, codes, 2));
    EXPECT_EQ(count, 0);
    emu_->bus().setBootloaders(2);
    EXPECT_EQ(c.NumBootLoadersRunning(), 2);
}

TEST_F(UsbConnect, RunStopAndDisconnect)
{
    auto& c = connected(cfg500());
    EXPECT_FALSE(c.GetRunState());
    EXPECT_TRUE(c.Run());
    EXPECT_TRUE(c.GetRunState());
    EXPECT_TRUE(inst().streaming());
    // Run has to point the producer at the data-in endpoint of the device that is open now, since
    // that is where the frames arrive.
    EXPECT_EQ(c.GetProducer()->Endpoint(), c.UsbDevice()->dataIn());
    EXPECT_TRUE(c.Stop());
    EXPECT_FALSE(c.GetRunState());
    EXPECT_FALSE(inst().streaming());
    // Makes command 1 answer with error 7. Run must then report failure and leave the run state
    // false, so no one waits for frames that never start.
    inst().setCommandError(1, 7);
    EXPECT_FALSE(c.Run());
    EXPECT_FALSE(c.GetRunState());
    EXPECT_TRUE(c.Set3_3VEn(true));
    EXPECT_TRUE(inst().enable3V3());
    // False is also what a normal disconnect returns, so the result must not be read as an error;
    // the next line checks that the device is closed.
    EXPECT_FALSE(c.Disconnect());
    EXPECT_FALSE(c.IsConnected());
    EXPECT_FALSE(c.Close());
}

}  // namespace
