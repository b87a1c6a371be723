// The USB device layer: the libusb back end on a machine without an instrument, the
// back-end switch, and the overlapped-transfer record.
#include <gtest/gtest.h>

#include <thread>

#include "emulator/EmulatedInstrument.hpp"
#include "kvxusb/Usb.hpp"

namespace {

using namespace kvx::usb;

// The test needs a machine with no instrument attached: the zero device count and the refused
// opens depend on it.
TEST(LibusbBackend, FindsNoInstrumentAndRefusesEveryDeviceOperation)
{
    auto backend = libusbBackend();
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(backend->name(), "libusb");
    auto dev = backend->createDevice();
    EXPECT_EQ(dev->deviceCount(), 0);
    EXPECT_FALSE(dev->open(0));
    EXPECT_FALSE(dev->open(255));
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(dev->deviceHandle(), 0u);
    EXPECT_EQ(dev->dataIn(), nullptr);
    EXPECT_EQ(dev->commandIn(), nullptr);
    EXPECT_EQ(dev->commandOut(), nullptr);
    EXPECT_FALSE(dev->sendResetRequest());
    EXPECT_EQ(dev->vendorId(), 0);
    EXPECT_TRUE(dev->serialNumber().empty());
    EXPECT_FALSE(dev->isUsb3Link());

    // Transfers without an open device fail cleanly, also with a foreign endpoint.
    std::uint8_t buf[64] = {};
    // The length works both ways: it holds the buffer size going in and the bytes moved coming
    // out. The refused transfer leaves 0, so it is set again before the next call.
    std::size_t len = sizeof buf;
    EXPECT_FALSE(dev->transfer(nullptr, buf, len));
    EXPECT_EQ(len, 0u);
    Endpoint foreign(EndpointRole::CommandOut, 0x01);
    len = sizeof buf;
    EXPECT_FALSE(dev->transfer(&foreign, buf, len));
    Overlapped ov;
    EXPECT_FALSE(dev->beginOverlapped(&foreign, buf, sizeof buf, ov));
    // A refused begin must leave the record idle, otherwise the wait below would look for a
    // completion that never comes.
    EXPECT_FALSE(ov.pending());
    EXPECT_TRUE(dev->waitOverlapped(&foreign, ov, 0));  // nothing pending
    // These calls return nothing to check; the test only requires that they come back without an
    // open device.
    dev->abortEndpoint(nullptr);
    dev->abortEndpoint(&foreign);
    dev->reset();
    dev->close();

    auto boot = backend->createBootloaderEnumerator();
    EXPECT_EQ(boot->numBootLoadersRunning(), 0);
    EXPECT_FALSE(boot->isBootloaderPresent());
    EXPECT_FALSE(boot->downloadFirmware("/nonexistent.img", 0));
}

// The emulator is swapped in for the inner scope only, and its destructor must put the previous
// back end back.
TEST(UsbBackend, InstallAndRestore)
{
    EXPECT_STREQ(currentBackend()->name(), "libusb");
    {
        kvx::emu::ScopedEmulator emu;
        EXPECT_STREQ(currentBackend()->name(), "emulator");
        EXPECT_EQ(currentBackend()->createDevice()->deviceCount(), 1);
    }
    EXPECT_STREQ(currentBackend()->name(), "libusb");
}

TEST(UsbIdentity, AcceptedIdentities)
{
    // Vendor and product are matched as a pair: 0xF7A1 and 0x00F1 each occur in an accepted
    // identity, yet together they are refused.
    EXPECT_TRUE(isInstrumentIdentity(0xF7A1, 0xA306));
    EXPECT_TRUE(isInstrumentIdentity(0xF7A1, 0xA500));
    EXPECT_TRUE(isInstrumentIdentity(0x04B4, 0x00F1));
    EXPECT_FALSE(isInstrumentIdentity(0x04B4, 0x00F3));  // bootloader
    EXPECT_FALSE(isInstrumentIdentity(0xF7A1, 0x00F1));
    EXPECT_FALSE(isInstrumentIdentity(0x1234, 0xA500));
}

// One read is followed from begin through wait to finish, then a second one is ended by an abort.
TEST(UsbOverlapped, CompletionWakesAWaiterAndFinishCollectsOnce)
{
    kvx::emu::ScopedEmulator emu;
    auto dev = currentBackend()->createDevice();
    ASSERT_TRUE(dev->open(0));
    std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
    Overlapped ov;
    ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    EXPECT_FALSE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));  // already pending
    // Not streaming yet: the transfer stays pending.
    EXPECT_FALSE(dev->waitOverlapped(dev->dataIn(), ov, 0));
    // Set before the run command, so that the frames already carry 7 when streaming starts.
    emu.instrument().setReg(kvx::emu::kRegFrameDescriptor, 7);
    {
        // Run command: the instrument starts streaming.
        std::uint8_t run[8] = {0, 0, 8, 0, 1, 0, 0xFF, 0xFF};
        // The eight bytes are the little-endian words 0, 8, 1 and 0xFFFF, the same packet shape
        // startStream() builds in usb_test_util.hpp.
        std::size_t n = sizeof run;
        ASSERT_TRUE(dev->transfer(dev->commandOut(), run, n));
        std::uint8_t resp[1024];
        n = sizeof resp;
        ASSERT_TRUE(dev->transfer(dev->commandIn(), resp, n));
    }
    // Waiting only reports completion; finishOverlapped() then delivers the byte count and clears
    // the pending state.
    EXPECT_TRUE(dev->waitOverlapped(dev->dataIn(), ov, 1000));
    std::size_t got = 0;
    EXPECT_TRUE(dev->finishOverlapped(dev->dataIn(), ov, got));
    EXPECT_EQ(got, buf.size());
    EXPECT_FALSE(ov.pending());
    // The footer carries the frame descriptor and consecutive frame ids.
    const std::uint8_t* footer = buf.data() + kvx::emu::kFrameBytes + 16356;
    // Fields are low byte first, so bytes 7 and 0 give 7. The footer read is the second frame's,
    // hence id 1 below.
    EXPECT_EQ(footer[6] | (footer[7] << 8), 7);
    EXPECT_EQ(footer[8] | (footer[9] << 8), 1);

    // Abort completes a pending transfer as failed.
    ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    dev->abortEndpoint(dev->dataIn());
    EXPECT_FALSE(ov.pending());
}

TEST(UsbOverlapped, RemovalIsReportedOnceAndFailsTransfers)
{
    kvx::emu::ScopedEmulator emu;
    auto dev = currentBackend()->createDevice();
    ASSERT_TRUE(dev->open(0));
    int removals = 0;
    dev->setRemovalHandler([&] { ++removals; });
    emu.instrument().remove();
    // The second removal must not reach the handler again, so the count stays at 1.
    emu.instrument().remove();
    EXPECT_EQ(removals, 1);
    std::uint8_t buf[16];
    std::size_t n = sizeof buf;
    EXPECT_FALSE(dev->transfer(dev->commandIn(), buf, n));
    EXPECT_EQ(dev->lastEndpointError(dev->commandIn()), kErrorDeviceGone);
    EXPECT_EQ(dev->deviceCount(), 0);
}

}  // namespace
