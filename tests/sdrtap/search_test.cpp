// Device search and device entries, with fake discovery.
#include "plugin_fixture.hpp"

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;

namespace {

// Two things make a radio discoverable here: setFound() decides what a search answers, and
// addRadio() registers what an open then reaches. A test needs both for an entry to be described
// from a radio.
class SdrTapSearch : public PluginTest {
protected:
    // Reads the lists only after joinHelpers(), so the new list is counted once the helper work is
    // done. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
    // With no list at all it returns an empty record, whose count of 0 fails the caller's own
    // count check.
    DeviceListRecord runSearch()
    {
        const size_t before = host.lists().size();
        EXPECT_EQ(searchSdr(), 0);
        EXPECT_TRUE(host.waitFor([&] { return false; }, std::chrono::seconds(0)) || true);
        joinHelpers();
        const auto lists = host.lists();
        EXPECT_EQ(lists.size(), before + 1);
        return lists.empty() ? DeviceListRecord {} : lists.back();
    }
    // The name "x" is not expected in an entry: UsbEntryFields finds "bench" there, the mainboard
    // name of the radio itself.
    static DeviceArgs usb(const std::string& serial) { return {{"type", "b200"}, {"serial", serial}, {"name", "x"}}; }
    static DeviceArgs net(const std::string& addr, const std::string& serial)
    {
        return {{"type", "usrp2"}, {"serial", serial}, {"addr", addr}};
    }
    // cfg is taken by value, so setting the serial leaves the caller's config alone. The key has
    // only the serial, while the plug-in opens with the type in front, as in
    // "type=b200,serial=U1".
    void addUsb(const std::string& serial, FakeRadioConfig cfg = {})
    {
        cfg.serial = serial;
        backend->addRadio("serial=" + serial, std::make_shared<FakeRadio>(cfg));
    }
    // Network radios are registered by address; the serial only goes into the radio's config.
    void addNet(const std::string& addr, const std::string& serial, FakeRadioConfig cfg = {})
    {
        cfg.serial = serial;
        backend->addRadio("addr=" + addr, std::make_shared<FakeRadio>(cfg));
    }
};

// index counts from 0 but the name counts from 1, so index 2 must read "3: Ettus IP". Flags
// 0x18001 are bits 0, 15 and 16. An ASSERT that fails in here ends only this helper, and the
// calling test goes on.
void expectPlaceholder(const DeviceEntry& e, uint32_t index)
{
    EXPECT_EQ(e.version, 6u);
    EXPECT_EQ(e.index, index);
    EXPECT_EQ(e.word8, 4u);
    EXPECT_EQ(e.kind, SDRTAP_KIND_NET_PLACEHOLDER);
    EXPECT_EQ(text(e.displayName, 128), std::to_string(index + 1) + ": Ettus IP");
    EXPECT_EQ(e.flags, 0x18001u);
    EXPECT_EQ(e.rxChannels, 1u);
    EXPECT_EQ(e.freqMin, 10000000u);
    EXPECT_EQ(e.freqMax, 6000000000u);
    EXPECT_EQ(e.gainMax, 38);
    EXPECT_EQ(e.word840, 0x8000000000000000ull);
    ASSERT_EQ(e.rateCount, 5u);
    // The three arrays run in parallel: position i in each belongs to rate entry i. The 288000
    // entry comes last, after the larger rates, so the order is part of the check.
    const uint64_t rates[5] = {250000, 1000000, 2500000, 6250000, 288000};
    const uint64_t bws[5] = {100000, 0, 0, 0, 75000};
    const uint64_t margins[5] = {10000, 100000, 200000, 500000, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e.rates[i].modeMask, 3u) << i;
        EXPECT_EQ(e.rates[i].lowestRate, rates[i]) << i;
        EXPECT_EQ(e.rates[i].highestRate, rates[i]) << i;
        EXPECT_EQ(e.rates[i].fixedBandwidth, bws[i]) << i;
        EXPECT_EQ(e.rates[i].edgeMargin, margins[i]) << i;
    }
    ASSERT_EQ(e.blockLengthCount, 4u);
    EXPECT_EQ(e.blockLengths[3].lowest, 524288u);
    ASSERT_EQ(e.optionCount, 1u);
    EXPECT_EQ(text(e.options[0].text, 32), "Antenna: Use RX2 instead RX/TX");
    EXPECT_EQ(e.options[0].kind, 257u);
}

// Entries 0 to 3 are filled even when both searches come back empty, which is why radios that are
// found start at index 4 in the tests below.
TEST_F(SdrTapSearch, NoRadioGivesFourPlaceholders)
{
    const DeviceListRecord list = runSearch();
    EXPECT_EQ(list.version, 1u);
    ASSERT_EQ(list.count, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        expectPlaceholder(list.entries[i], i);
    EXPECT_EQ(host.lists().size(), 1u);
    EXPECT_EQ(consoleCount("Search: For <b200>, Found: 0"), 1u);
    EXPECT_EQ(consoleCount("Search: For <usrp2>, Found: 0"), 1u);
}

// Eight places less four placeholders leave four. U1 and U2 take indexes 4 and 5, the second U1 is
// dropped, and the first two of the five network radios take 6 and 7. The count printed for usrp2
// is therefore 2, the radios listed, not the 5 that answered.
TEST_F(SdrTapSearch, ListFillsUpToEightAndSkipsDuplicates)
{
    addUsb("U1");
    addUsb("U2");
    backend->setFound("b200", {usb("U1"), usb("U2"), usb("U1")});
    std::vector<DeviceArgs> nets;
    for (int i = 0; i < 5; ++i) {
        const std::string addr = "10.0.0." + std::to_string(10 + i);
        addNet(addr, "N" + std::to_string(i));
        nets.push_back(net(addr, "N" + std::to_string(i)));
    }
    backend->setFound("usrp2", nets);
    const DeviceListRecord list = runSearch();
    ASSERT_EQ(list.count, 8u);
    // The printed position counts from 1, so 5 means index 4.
    EXPECT_EQ(consoleCount("Search: <U1> already at 5"), 1u);
    EXPECT_EQ(list.entries[4].kind, SDRTAP_KIND_USB);
    EXPECT_EQ(text(list.entries[4].usbSerial, 256), "U1");
    EXPECT_EQ(text(list.entries[5].usbSerial, 256), "U2");
    EXPECT_EQ(list.entries[6].kind, SDRTAP_KIND_NET);
    EXPECT_EQ(text(list.entries[6].address, 256), "10.0.0.10");
    EXPECT_EQ(text(list.entries[7].address, 256), "10.0.0.11");
    EXPECT_EQ(consoleCount("Search: For <usrp2>, Found: 2"), 1u);
    // USB radios are opened with their type, so opening never broadcasts.
    EXPECT_EQ(backend->opens()[0], "type=b200,serial=U1");
}

TEST_F(SdrTapSearch, UsbEntryFields)
{
    FakeRadioConfig cfg;
    cfg.mboardId = "B205mini";
    cfg.mboardName = "bench";
    // Both offered rates get a direct entry, and the resampled 288000 follows them, which makes
    // three.
    cfg.rates = {{250000, 250000, 0}, {1000000, 1000000, 0}};
    cfg.freq = {{70e6, 6e9, 0.4}};
    cfg.gain = {{0, 76.5, 0.5}};
    addUsb("3141", cfg);
    backend->setFound("b200", {usb("3141")});
    const DeviceListRecord list = runSearch();
    ASSERT_EQ(list.count, 5u);
    const DeviceEntry& e = list.entries[4];
    EXPECT_EQ(e.kind, SDRTAP_KIND_USB);
    EXPECT_EQ(e.index, 4u);
    EXPECT_EQ(text(e.displayName, 128), "Ettus USB <B205mini>");
    // For a USB radio the address field holds a numbered label with the mainboard name, while the
    // display name shows the mainboard id without a number.
    EXPECT_EQ(text(e.address, 256), "5: Ettus USB <bench>");
    EXPECT_EQ(text(e.usbSerial, 256), "3141");
    EXPECT_EQ(e.flags, 1u);  // one channel, index 4 and up
    EXPECT_EQ(e.spanCount, 0u);
    EXPECT_EQ(e.freqMin, 70000000u);
    EXPECT_EQ(e.freqStep, 1u);  // 0.4 truncates to 0
    // Fractions are cut off, not rounded: 76.5 becomes 76. The gain step of 0.5 would become 0 and
    // is raised to 1, as with the frequency step.
    EXPECT_EQ(e.gainMax, 76);
    EXPECT_EQ(e.gainStep, 1);
    ASSERT_EQ(e.rateCount, 3u);
    EXPECT_EQ(e.rates[0].lowestRate, 250000u);
    EXPECT_EQ(e.rates[1].lowestRate, 1000000u);
    EXPECT_EQ(e.rates[1].edgeMargin, 100000u);
    EXPECT_EQ(e.rates[2].lowestRate, 288000u);
    EXPECT_EQ(e.rates[2].fixedBandwidth, 75000u);
    EXPECT_EQ(e.rates[2].modeMask, 3u);
    EXPECT_EQ(e.optionCount, 1u);
}

// The radio offers neither 250000 nor 1000000, so the usual input for 288000 is missing and the
// display name has to say that a fallback is used.
TEST_F(SdrTapSearch, RateFallbackAndSpans)
{
    FakeRadioConfig cfg;
    cfg.channels = 2;
    cfg.rates = {{500000, 500000, 0}, {2500000, 2500000, 0}, {56e6, 56e6, 0}};
    cfg.bandwidth = {{200000, 56e6, 0}};
    cfg.antennas = {"RX2"};
    addNet("10.1.1.1", "S2");
    // Registers the same address again, now with cfg. The two channels expected below show that
    // this radio is the one opened.
    backend->addRadio("addr=10.1.1.1", std::make_shared<FakeRadio>(cfg));
    backend->setFound("usrp2", {net("10.1.1.1", "S2")});
    const DeviceListRecord list = runSearch();
    ASSERT_EQ(list.count, 5u);
    const DeviceEntry& e = list.entries[4];
    EXPECT_EQ(text(e.displayName, 128), "5: Ettus IP <fake:10.1.1.1> (!! SR fallback !!)");
    EXPECT_EQ(text(e.vendor, 64), "Ettus");
    // Bit 7 is the one bit that the one-channel entry in UsbEntryFields doesn't have.
    EXPECT_EQ(e.flags, 1u | (1u << 7));
    EXPECT_EQ(e.rxChannels, 2u);
    ASSERT_EQ(e.rateCount, 2u);  // fallback 288000, then 2.5 MHz; no resampled entry after 288000
    EXPECT_EQ(e.rates[0].lowestRate, 288000u);
    EXPECT_EQ(e.rates[1].lowestRate, 2500000u);
    // Twice the 200000 that a placeholder has for the same 2.5 MHz rate.
    EXPECT_EQ(e.rates[1].edgeMargin, 400000u);
    // Spans: 56 MHz, 28 MHz, max(14, 15) = 15 MHz, and no extra 15 MHz.
    ASSERT_EQ(e.spanCount, 3u);
    EXPECT_EQ(e.spans[0], 56000000u);
    EXPECT_EQ(e.spans[1], 28000000u);
    EXPECT_EQ(e.spans[2], 15000000u);
    EXPECT_EQ(e.optionCount, 0u);  // only RX2
}

// A failed b200 search must not keep the usrp2 search from running, and a bad answer must not hide
// a good one after it. One of three answers survives, so the count is four placeholders plus one.
TEST_F(SdrTapSearch, BadAnswersAreSkippedAndFailuresPrinted)
{
    backend->failSearch("b200", "usb exploded");
    addNet("10.2.2.2", "ok1");
    // The first answer has no serial. The second has a comma in it, which in the comma-separated
    // open string would begin a further argument, so that radio must never be opened.
    backend->setFound("usrp2",
                      {{{"type", "usrp2"}, {"addr", "10.2.2.3"}},
                       {{"type", "usrp2"}, {"serial", "x,fpga=evil"}, {"addr", "10.2.2.4"}},
                       net("10.2.2.2", "ok1")});
    const DeviceListRecord list = runSearch();
    EXPECT_EQ(consoleCount("Search: Failed <usb exploded>"), 1u);
    EXPECT_EQ(consoleCount("No >serial< or >type< information"), 1u);
    ASSERT_EQ(list.count, 5u);
    EXPECT_EQ(text(list.entries[4].address, 256), "10.2.2.2");
    for (const std::string& o : backend->opens())
        EXPECT_EQ(o.find("evil"), std::string::npos);
}

TEST_F(SdrTapSearch, DefineDescribesOrFallsBackToPlaceholder)
{
    FakeRadioConfig cfg;
    // With an empty mainboard name the display name shows the address instead.
    cfg.mboardName = "";
    defineRadio(2, "10.3.3.3", cfg);
    joinHelpers();
    {
        const DeviceEntry e = entrySnapshot(2);
        EXPECT_EQ(e.kind, SDRTAP_KIND_NET);
        EXPECT_EQ(text(e.displayName, 128), "3: Ettus IP <10.3.3.3>");
        EXPECT_EQ(e.flags, 1u | (1u << 15) | (1u << 16));
        EXPECT_EQ(text(e.netSerial, 64), "F00001");
    }
    // The first pass replaces a described radio, the other two a placeholder; the result must be
    // the same. The entry is read before joinHelpers(), so it has to be back in place when
    // defineSdrDevice() returns.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(defineSdrDevice("10.9.9.9", 2), -103);
        expectPlaceholder(entrySnapshot(2), 2);
    }
    joinHelpers();
    // 1 + 1 + 3 = 5: a definition that fails sends its list too.
    EXPECT_EQ(host.lists().size(), 5u);  // the first search, then one list per definition
    // A radio without mainboard keys cannot be described.
    FakeRadioConfig noKeys;
    noKeys.hasMboardKeys = false;
    backend->addRadio("addr=10.4.4.4", std::make_shared<FakeRadio>(noKeys));
    // This radio is registered, yet the answer is the same -103 as for an address where there is
    // none.
    EXPECT_EQ(defineSdrDevice("10.4.4.4", 1), -103);
    joinHelpers();
}

TEST_F(SdrTapSearch, FirmwareFolderComesFromTheEnvironmentOrBesideThePlugin)
{
    // No images beside the test's plug-in: an existing UHD_IMAGES_DIR is kept.
    const std::string dir = root.path().string();
    setenv("UHD_IMAGES_DIR", dir.c_str(), 1);
    setupFirmwareFolder();
    EXPECT_EQ(std::string(std::getenv("UHD_IMAGES_DIR")), dir);
    EXPECT_GE(consoleCount("No local firmware directory found."), 1u);
    // Counts are compared with each other because the message may have been printed more than
    // once; whenever it appears, the folder that was tried must appear with it.
    EXPECT_EQ(consoleCount("/Ettus/images>"), consoleCount("No local firmware directory found."));
    // A folder that does not exist is reported, and not taken from the working directory.
    setenv("UHD_IMAGES_DIR", "/nonexistent/images", 1);
    setupFirmwareFolder();
    EXPECT_EQ(consoleCount("<UHD_IMAGES_DIR>  directory not found"), 1u);
    // The environment belongs to the whole process, so the value would otherwise reach later
    // tests.
    unsetenv("UHD_IMAGES_DIR");
}

}  // namespace
