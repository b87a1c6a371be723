// The host interface: record layouts, initialisation and the return codes of the exports.
#include "plugin_fixture.hpp"

#include <cstddef>

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;

// The layouts are shared with the host by pointer.
static_assert(sizeof(HostInitRecord) == 40 && offsetof(HostInitRecord, deviceListCallback) == 16 &&
              offsetof(HostInitRecord, reserved1) == 32);
// The gaps give the text sizes used in the tests below: name 12 to 76 is 64 bytes, versionText 76
// to 204 is 128, description 204 to 460 is 256.
static_assert(sizeof(DriverInfoRecord) == 472 && offsetof(DriverInfoRecord, name) == 12 &&
              offsetof(DriverInfoRecord, versionText) == 76 && offsetof(DriverInfoRecord, description) == 204 &&
              offsetof(DriverInfoRecord, word460) == 460 && offsetof(DriverInfoRecord, word464) == 464);
// 8 + 8 * 1896 = 15176, so the list has room for exactly eight device entries after its header.
static_assert(sizeof(DeviceListRecord) == 15176 && offsetof(DeviceListRecord, entries) == 8);
// The array sizes follow from the offsets: rates has 1432 - 1048 = 384 bytes, eight entries of 48;
// blockLengths has 1532 - 1436 = 96, eight of 12; options has 1896 - 1608 = 288, four of 72. A
// size change in one of those element types therefore shifts this record too.
static_assert(sizeof(DeviceEntry) == 1896 && offsetof(DeviceEntry, displayName) == 16 &&
              offsetof(DeviceEntry, vendor) == 144 && offsetof(DeviceEntry, netSerial) == 208 &&
              offsetof(DeviceEntry, address) == 272 && offsetof(DeviceEntry, usbSerial) == 528 &&
              offsetof(DeviceEntry, flags) == 784 && offsetof(DeviceEntry, rxChannels) == 792 &&
              offsetof(DeviceEntry, word800) == 800 && offsetof(DeviceEntry, freqMin) == 816 &&
              offsetof(DeviceEntry, word840) == 840 && offsetof(DeviceEntry, gainStep) == 864 &&
              offsetof(DeviceEntry, rateCount) == 1040 && offsetof(DeviceEntry, rates) == 1048 &&
              offsetof(DeviceEntry, blockLengthCount) == 1432 && offsetof(DeviceEntry, blockLengths) == 1436 &&
              offsetof(DeviceEntry, spanCount) == 1532 && offsetof(DeviceEntry, spans) == 1536 &&
              offsetof(DeviceEntry, optionCount) == 1600 && offsetof(DeviceEntry, options) == 1608);
static_assert(sizeof(RateEntry) == 48 && offsetof(RateEntry, lowestRate) == 16 &&
              offsetof(RateEntry, edgeMargin) == 40);
static_assert(sizeof(BlockLengthEntry) == 12 && sizeof(DeviceOption) == 72 && offsetof(DeviceOption, kind) == 32 &&
              offsetof(DeviceOption, defaultValue) == 56);
// The callback takes the last 8 bytes, 384 to 392, so these numbers hold only for a build with
// 64-bit pointers.
static_assert(sizeof(RecordParams) == 392 && offsetof(RecordParams, name) == 16 &&
              offsetof(RecordParams, loFrequency) == 280 && offsetof(RecordParams, gain) == 296 &&
              offsetof(RecordParams, blockLength) == 300 && offsetof(RecordParams, centerFrequency) == 304 &&
              offsetof(RecordParams, options) == 328 && offsetof(RecordParams, statusCallback) == 384);
static_assert(sizeof(ScanParams) == 408 && offsetof(ScanParams, echo) == 12 && offsetof(ScanParams, loSpan) == 288 &&
              offsetof(ScanParams, width) == 312 && offsetof(ScanParams, blockLength) == 320 &&
              offsetof(ScanParams, sampleRate) == 328 && offsetof(ScanParams, options) == 344 &&
              offsetof(ScanParams, statusCallback) == 400);
static_assert(sizeof(DemodRequest) == 104 && offsetof(DemodRequest, centerFrequency) == 40 &&
              offsetof(DemodRequest, blockLength) == 64 && offsetof(DemodRequest, sampleRate) == 72 &&
              offsetof(DemodRequest, pass84) == 84 && offsetof(DemodRequest, gain) == 100);
static_assert(sizeof(AdjustParams) == 32 && offsetof(AdjustParams, frequency) == 16 &&
              offsetof(AdjustParams, gain) == 24 && offsetof(AdjustParams, readBack) == 28);
static_assert(sizeof(StatusBlock) == 140 && offsetof(StatusBlock, message) == 12);
// The samples pointer fills the last 8 bytes, 136 to 144, so this layout too depends on 64-bit
// pointers.
static_assert(sizeof(BlockDescriptor) == 144 && offsetof(BlockDescriptor, gain) == 56 &&
              offsetof(BlockDescriptor, fileTime) == 60 && offsetof(BlockDescriptor, counterTime) == 72 &&
              offsetof(BlockDescriptor, pass84) == 84 && offsetof(BlockDescriptor, pass108) == 108 &&
              offsetof(BlockDescriptor, kind) == 124 && offsetof(BlockDescriptor, count) == 128 &&
              offsetof(BlockDescriptor, samples) == 136);
static_assert(sizeof(ResamplerStage) == 24 && offsetof(ResamplerStage, taps) == 16);

namespace {

TEST(SdrTapInit, VersionMismatchChangesNothing)
{
    resetPluginForTests();
    HostInitRecord in {};
    in.version = 1;
    in.enabled = 1;
    DriverInfoRecord out;
    // The pattern makes a stray write visible: byte 100 lies inside versionText and must still
    // read 0xAB after the refused call.
    std::memset(&out, 0xAB, sizeof out);
    out.version = 3;
    EXPECT_EQ(initSdr(&in, &out), -102);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&out)[100], 0xAB);
    // Now the output version is the accepted one and only the input version is wrong, so each of
    // the two is shown to be checked.
    in.version = 2;
    out.version = 2;
    EXPECT_EQ(initSdr(&in, &out), -102);
    EXPECT_EQ(initSdr(nullptr, &out), -102);
    EXPECT_EQ(initSdr(&in, nullptr), -102);
    // Still not initialised.
    RecordParams p {};
    p.version = 6;
    EXPECT_EQ(startSdrRecord(&p), -101);
}

TEST(SdrTapInit, DriverInfoIsFilled)
{
    resetPluginForTests();
    HostInitRecord in {};
    in.version = 1;
    in.enabled = 1;
    DriverInfoRecord out;
    // Garbage instead of zeros, so that the zero check at the end proves the plug-in cleared the
    // field itself.
    std::memset(&out, 0xAB, sizeof out);
    out.version = 2;
    ASSERT_EQ(initSdr(&in, &out), 0);
    EXPECT_EQ(out.version, 2u);
    EXPECT_EQ(out.word4, 3u);
    EXPECT_EQ(out.word8, 0x01000000u);
    EXPECT_EQ(text(out.name, 64), "Ettus UHD driver");
    EXPECT_EQ(text(out.description, 256), "Containing Ettus IP/USB streaming driver");
    // Built as version 1.0.0: major 1 -> 2001, minor 0, build and private part 0.
    EXPECT_EQ(text(out.versionText, 128), "SDR Ettus IP driver V2001.0");
    EXPECT_EQ(out.word460, 0u);
    EXPECT_EQ(out.word464, 128u);
    // The text is 27 characters long. Copying just the text and its terminator would leave 0xAB in
    // this last byte.
    EXPECT_EQ(out.versionText[127], 0);  // zero-filled beyond the text
    // Initialisation outlives the call that made it, so it is undone here to keep it from reaching
    // later tests.
    resetPluginForTests();
}

TEST(SdrTapInit, EverythingRefusesBeforeInitOrWhileDisabled)
{
    // -1 stands for no initSdr() call at all, 0 for a call with enabled = 0. Both must lead to the
    // same answers.
    for (int enabled : {-1, 0}) {
        resetPluginForTests();
        if (enabled == 0) {
            HostInitRecord in {};
            in.version = 1;
            in.enabled = 0;
            DriverInfoRecord out {};
            out.version = 2;
            // Initialising while disabled still succeeds; the refusal only comes from the later
            // calls.
            ASSERT_EQ(initSdr(&in, &out), 0);
        }
        RecordParams r {};
        r.version = 6;
        ScanParams sp {};
        sp.version = 2;
        DemodRequest d {};
        EXPECT_EQ(startSdrRecord(&r), -101);
        EXPECT_EQ(startSdrScanRecord(&sp), -101);
        EXPECT_EQ(startSdrScanDemodRecord(&d), -101);
        EXPECT_EQ(stopSdrRecord(0, 0), -101);
        // Search has no error code for this state and answers 0, unlike the start and stop calls.
        EXPECT_EQ(searchSdr(), 0);
    }
    resetPluginForTests();
}

// These tests begin with the plug-in already initialised by the fixture, which is why a bad index
// gives -103 here and not -101.
class SdrTapExports : public PluginTest {};

TEST_F(SdrTapExports, IndexChecks)
{
    // 8 is the first device index past the eight entries of the device list, and channel 4 the
    // first past channels 0 to 3.
    RecordParams r = record(8, 0, 1000000, 65536);
    EXPECT_EQ(startSdrRecord(&r), -103);
    r = record(0, 4, 1000000, 65536);
    EXPECT_EQ(startSdrRecord(&r), -103);
    ScanParams s = scan(9, 0, 250000, 100000, 65536);
    EXPECT_EQ(startSdrScanRecord(&s), -103);
    // The device index is checked even when nothing runs, whereas channel 7 on an idle device is
    // no error for a stop.
    EXPECT_EQ(stopSdrRecord(8, 0), -103);
    EXPECT_EQ(stopSdrRecord(0, 7), 0);  // nothing to stop
    EXPECT_EQ(defineSdrDevice("10.0.0.9", 4), -103);
    EXPECT_EQ(defineSdrDevice("10.0.0.9", 13), -103);  // 13 mod 8 = 5
    AdjustParams a {};
    a.device = 8;
    EXPECT_EQ(adjustSdr(&a), -103);
    // With a valid device the answer moves on to the missing worker. Even a request holding
    // kNoFreq and kNoGain needs a running one.
    a.device = 1;
    a.frequency = kNoFreq;
    a.gain = kNoGain;
    EXPECT_EQ(adjustSdr(&a), -105);  // no worker
    EXPECT_EQ(adjustSdr(nullptr), -103);
    DemodRequest d {};
    d.device = 8;
    EXPECT_EQ(startSdrScanDemodRecord(&d), -103);
    // The same order as for adjustSdr(): first the index, then whether there is something running
    // to serve the request.
    d.device = 0;
    EXPECT_EQ(startSdrScanDemodRecord(&d), -105);
    EXPECT_EQ(startSdrRecord(nullptr), -103);
}

TEST_F(SdrTapExports, ChannelFourRefusedWhileWorkerRuns)
{
    defineRadio(0, "10.0.0.2");
    RecordParams r = record(0, 0, 1000000, 65536);
    ASSERT_EQ(startSdrRecord(&r), 0);
    // Waits for a delivered block, so the calls below meet a worker that is really running and not
    // one still starting.
    ASSERT_TRUE(host.waitBlocks(1));
    // The device is valid and busy, so only the channel can cause the refusal. The fake radio's
    // arrays end at channel 3, and a request let through would index past them.
    RecordParams bad = record(0, 4, 1000000, 65536);
    EXPECT_EQ(startSdrRecord(&bad), -103);
    AdjustParams a {};
    a.device = 0;
    a.channel = 4;
    a.readBack = 1;
    // An idle device would give -105, so -103 here shows that the channel was looked at.
    EXPECT_EQ(adjustSdr(&a), -103);
}

TEST_F(SdrTapExports, SearchWithoutCallbackDoesNotSearch)
{
    // Drops the fixture's initialisation; the zeroed record below then initialises again with a
    // null deviceListCallback.
    resetPluginForTests();
    HostInitRecord in {};
    in.version = 1;
    in.enabled = 1;
    DriverInfoRecord out {};
    out.version = 2;
    ASSERT_EQ(initSdr(&in, &out), 0);
    // A trap: if the backend were asked for this type, find() would throw.
    backend->failSearch("b200", "must not be asked");
    EXPECT_EQ(searchSdr(), 0);
    // Helpers must be finished before counting, or a late search could report after the checks had
    // passed.
    joinHelpers();
    EXPECT_EQ(consoleCount("Search"), 0u);
    EXPECT_EQ(listCount(), 0u);
}

TEST_F(SdrTapExports, HostAddressTextIsChecked)
{
    // Only host names and IP literals reach the device arguments.
    for (const char* bad : {"10.0.0.1,fpga=/tmp/evil.bin", "host=x", "", "a..b", "-lead.example",
                            "very-long-host-name-that-goes-on-and-on-and-on-beyond.example.com"}) {
        // The comma and equals sign would add keys to the device arguments. The last name has 65
        // characters but no label over 53, so it is the total length that is refused.
        EXPECT_EQ(defineSdrDevice(bad, 1), -103) << bad;
    }
    EXPECT_EQ(defineSdrDevice(nullptr, 1), -103);
    // Refused text and an unanswered address both return -103, so the backend's record is what
    // tells them apart: nothing may have been opened yet.
    EXPECT_TRUE(backend->opens().empty());
    for (const char* good : {"10.0.0.1", "radio-7.lab.example", "fe80::1"}) {
        EXPECT_EQ(defineSdrDevice(good, 1), -103) << good;  // no radio answers
    }
    // One attempt for each accepted address, recorded although each open failed.
    EXPECT_EQ(backend->opens().size(), 3u);
    EXPECT_EQ(backend->opens()[0], "addr=10.0.0.1");
}

}  // namespace
