// Controller services that read device-supplied lengths and counts: auxiliary blocks,
// the controller log, profiling stamps, time stamps, the block store; and the simulated
// controller.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvx_status.h"
#include "platform/settings.hpp"
#include "api/frames/Producer.hpp"
#include "api/usb/cSimUSBController.hpp"
#include "tests/api/usb/usb_test_util.hpp"

namespace {

using kvx::test::cfg300;
using kvx::test::cfg500;
using kvx::test::with;
using KVX_API::RegisterPair;

class UsbDiagnostics : public kvx::test::UsbFixture {
protected:
    // Collects the files whose names begin with FX3LOG_. The error code overload makes a directory
    // that does not exist yet look empty instead of throwing.
    std::vector<std::filesystem::path> logFiles()
    {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(kvx::platform::nightjarDir(), ec))
            if (e.path().filename().string().rfind("FX3LOG_", 0) == 0)
                out.push_back(e.path());
        return out;
    }
    std::string readAll(const std::filesystem::path& p)
    {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(UsbDiagnostics, AuxiliaryBlocksAndLyingLengths)
{
    auto& c = connected(cfg500());
    std::vector<std::uint16_t> out;
    // The vector receives the whole response, header included: word 2 repeats command 25, word 6
    // the requested mask, and the block list starts at word 7 and runs up to the 0xFFFF at the
    // end.
    EXPECT_EQ(c.ReadAuxilliaryData(0x1F, 0, out), 0);
    ASSERT_GT(out.size(), 9u);
    EXPECT_EQ(out[2], 25);
    EXPECT_EQ(out[6], 0x1F);
    EXPECT_EQ(out[7], 0);  // first block type
    EXPECT_EQ(out.back(), 0xFFFF);
    // Blocks that claim more words than were sent: the battery check must stay inside.
    for (std::uint16_t extra : {1, 200, 0xFFF0}) {
        // The extra is added to the length the device claims. 0xFFF0 lies near the top of the
        // 16-bit range, so a bound computed by adding to it in 16 bits could wrap round to a small
        // number.
        inst().setAuxLengthExtra(extra);
        EXPECT_EQ(c.ReadAuxilliaryData(0x1F, 0, out), 0);
        EXPECT_LE(out.size(), 1536u);
    }
    // A failed exchange leaves no block list.
    inst().failNextIn();
    // The return value is 0 here too, so it does not tell a failed exchange from a good one.
    EXPECT_EQ(c.ReadAuxilliaryData(0x1F, 0, out), 0);
}

TEST_F(UsbDiagnostics, ControllerLogIsWrittenToAFile)
{
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "line " + std::to_string(i) + " of the controller log\n";
    // The text is 10 lines of 29 bytes and 20 of 30, 890 bytes in all. At 400 bytes a chunk it
    // cannot come in one response, so the test also covers joining the pieces.
    auto& c = connected(with(cfg500(), [&](auto& x) { x.controllerLog = text; }));
    EXPECT_TRUE(c.GetLog());
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readAll(files[0]), text);
    // The first request restarts the log, the later ones continue it.
    std::vector<std::uint16_t> masks;
    for (const auto& r : inst().requests())
        if (r.command == 25)
            masks.push_back(r.payload.at(1));
    ASSERT_GE(masks.size(), 2u);
    // The two masks differ in bit 0x0100, which is the restart. If it were set on later requests
    // too, the log would begin again each time and the text would never be complete.
    EXPECT_EQ(masks[0], 0x0300);
    EXPECT_EQ(masks[1], 0x0200);
}

TEST_F(UsbDiagnostics, ControllerLogOfThe300FamilyIsEmpty)
{
    auto& c = connected(cfg300());
    // An empty log still counts as success and still leaves a file, so callers cannot take the
    // file as a sign that the controller wrote something.
    EXPECT_TRUE(c.GetLog());
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(files[0]), 0u);
}

TEST_F(UsbDiagnostics, EndlessOrOversizedLogEndsAndKeepsTheBufferBound)
{
    auto& c = connected(cfg500());
    inst().setEndlessLog(true);
    // Taken after connecting, so that only the exchanges of GetLog count. Filling 19,998 bytes
    // takes 50 chunks of 400, and the limit of 60 leaves a little room for other traffic.
    const std::size_t before = inst().exchangeCount();
    EXPECT_TRUE(c.GetLog());
    // 400 bytes a chunk into 19,998 bytes: the reading stops once the buffer is full.
    EXPECT_LE(inst().exchangeCount() - before, 60u);
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(std::filesystem::file_size(files[0]), 19998u);
    // A chunk whose length exceeds the response ends the reading too.
    inst().setEndlessLog(false);
    inst().setAuxLengthExtra(1000);
    // A chunk with a false length ends the log early but is not reported as a failure.
    EXPECT_TRUE(c.GetLog());
}

TEST_F(UsbDiagnostics, ProfilingCountsFromTheDevice)
{
    auto& c = connected(cfg500());
    const RegisterPair w[3] = {{0x10, 1}, {0x11, 2}, {0x12, 3}};
    // The stamps read next belong to this write, so the count passed to ReadProfilingData has to
    // be the 3 operations sent here.
    ASSERT_TRUE(c.WriteRegisters(w, 3));
    std::vector<float> t;
    EXPECT_EQ(c.ReadProfilingData(t, 3), 0);
    ASSERT_EQ(t.size(), 4u);  // three operations and the total
    EXPECT_FLOAT_EQ(t[0], 1.0f);  // 96 ticks of 48 MHz = 2 us, less 1 us
    // The total keeps the full 288 ticks; the 1 us taken off each single operation is not taken
    // off here.
    EXPECT_FLOAT_EQ(t[3], 6.0f);  // (3 x 96) / 48
    for (int bad : {0, 1, 6}) {
        SCOPED_TRACE(bad);
        // None of these counts fits three operations. The count comes from the device, so it must
        // be checked before it sizes or indexes anything, and the vector is emptied so that times
        // from an earlier read cannot pass for new ones.
        inst().setProfileCountOverride(bad);
        ASSERT_TRUE(c.WriteRegisters(w, 3));
        EXPECT_EQ(c.ReadProfilingData(t, 3), errorFailed);
        EXPECT_TRUE(t.empty());
    }
    // With profiling on, a write still succeeds whatever the stamps say.
    options(KVX_API::OPT_FX3_PROFILE);
    // The override is still 6 from the last pass of the loop, so this write runs with profiling on
    // and stamps that do not fit.
    EXPECT_TRUE(c.WriteRegisters(w, 3));
    // A value of -1 lifts the override and lets the instrument report its real count again.
    inst().setProfileCountOverride(-1);
    EXPECT_TRUE(c.WriteRegisters(w, 3));
    RegisterPair r {0x10, 0};
    EXPECT_TRUE(c.ReadRegisters(&r, 1));
    EXPECT_EQ(r.value, 1u);
}

TEST_F(UsbDiagnostics, InlineTimestamps)
{
    auto& c = connected(cfg500());
    for (int j = 0; j < 40; ++j)
        inst().setReg(0x1100 + j, static_cast<std::uint16_t>(0x100 * j + 1));
    std::vector<std::uint64_t> ts;
    ASSERT_EQ(c.ReadInlineTimestamps(ts), 0);
    ASSERT_EQ(ts.size(), 10u);
    // Four 16-bit registers make one stamp, lowest address in the lowest bits. Stamp 1 uses j = 4
    // to 7, with the values 0x0401, 0x0501, 0x0601 and 0x0701, so 40 registers give 10 stamps.
    EXPECT_EQ(ts[1], 0x0701060105010401ull);
    inst().setCommandError(4, 7);
    EXPECT_EQ(c.ReadInlineTimestamps(ts), errorFailed);
    EXPECT_TRUE(ts.empty());
}

TEST_F(UsbDiagnostics, CalConfigBlocks)
{
    auto& c = connected(cfg300());
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    // 300 bytes fill one page of 256 and 44 bytes of a second. The last byte therefore sits at
    // offset 43 of page 1, and the rest of that page is padded with 0xFF.
    ASSERT_EQ(c.CalConfigWrite(4, 300, data.data()), 0);
    const auto b = inst().block(4);
    EXPECT_EQ(b.length, 300u);
    ASSERT_EQ(b.pages.size(), 2u);
    EXPECT_EQ(b.pages.at(1)[43], data[299]);
    EXPECT_EQ(b.pages.at(1)[44], 0xFF);
    EXPECT_EQ(b.pages.at(1)[255], 0xFF);
    // Writing needs a change of controller mode; afterwards the mode must be back at 0.
    EXPECT_EQ(inst().controllerMode(), 0);

    std::uint32_t len = 0;
    std::uint8_t* out = nullptr;
    ASSERT_EQ(c.CalConfigRead(4, &len, &out), 0);
    ASSERT_EQ(len, 300u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
    // The buffer comes from new[] inside CalConfigRead and belongs to the caller.
    delete[] out;

    // Block number and length are checked before anything is sent: block 20 and a length of 0 are
    // both refused.
    EXPECT_EQ(c.CalConfigWrite(20, 300, data.data()), errorParameter);
    EXPECT_EQ(c.CalConfigWrite(4, 0, data.data()), errorParameter);
    inst().setBlockHeader(5, 0, 0);
    EXPECT_EQ(c.CalConfigRead(5, &len, &out), errorCalConfigFileSize);
    // The pointer was already freed above, so this relies on the failed read having replaced it
    // with null or a new buffer. The same holds for the deletes that follow.
    delete[] out;
    inst().setBlockHeader(5, 0, 20000000);
    EXPECT_EQ(c.CalConfigRead(5, &len, &out), errorCalConfigFileSize);
    delete[] out;
    // The length is right and the pages are intact, so only the checksum in the header can cause
    // the error.
    inst().setBlockHeader(4, 0x1234, 300);
    EXPECT_EQ(c.CalConfigRead(4, &len, &out), errorCRC);
    delete[] out;
    // Command 11 changes the mode. When it fails, both directions stop there with the same code,
    // before any page is moved.
    inst().setCommandError(11, 7);
    EXPECT_EQ(c.CalConfigWrite(4, 300, data.data()), errorChangeToFlashMode);
    EXPECT_EQ(c.CalConfigRead(4, &len, &out), errorChangeToFlashMode);
}

class UsbSimController : public kvx::test::UsbFixture {};

TEST_F(UsbSimController, AnswersWithoutAnInstrument)
{
    KVX_API::StreamingParameters sim;
    sim.sourceKind = KVX_API::StreamingParameters::kSimulation;
    // The simulated controller gets no device, only parameters that select simulation, and must
    // answer every call below by itself.
    KVX_API::cSimUSBController c(nullptr, &sim);
    EXPECT_EQ(c.GetDeviceNomenclature(true), L"KVXxxx");
    c.GetProducer()->SetDisconnected(true, errorDisconnectedDeviceRemoved);
    EXPECT_EQ(c.Connect(0), 0);
    EXPECT_FALSE(KVX_API::Producer::IsDisconnected());
    EXPECT_TRUE(c.IsConnected());
    std::uint8_t major = 0, minor = 0;
    EXPECT_TRUE(c.GetVersion(&major, &minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    int count = -1;
    std::uint32_t codes[4];
    EXPECT_TRUE(c.GetPOST(&count, codes));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c.NumBootLoadersRunning(), 1);
    EXPECT_TRUE(c.Reboot(0));
    std::uint32_t len = 1;
    std::uint8_t* data = nullptr;
    // There is no block store to read, so the call fails and must leave the null pointer alone.
    EXPECT_EQ(c.CalConfigRead(0, &len, &data), errorIncompatibleFirmware);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(c.GetDeviceNomenclature(false), L"KVXxxx");
    std::vector<std::uint16_t> aux;
    EXPECT_EQ(c.ReadAuxilliaryData(0x1F, 0, aux), 0);
    // A fixed list of nine words with a zero header, so code that parses the response meets no
    // real block data.
    EXPECT_EQ(aux, (std::vector<std::uint16_t> {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    const RegisterPair w {0x10, 1};
    EXPECT_TRUE(c.WriteRegisters(&w, 1));
    EXPECT_TRUE(c.Set3_3VEn(true));
    EXPECT_TRUE(c.Run());
    EXPECT_TRUE(c.GetRunState());
    EXPECT_TRUE(c.Stop());
    EXPECT_FALSE(c.GetRunState());
    std::uint8_t block[300] = {};
    EXPECT_EQ(c.CalConfigWrite(3, 300, block), 0);
    EXPECT_FALSE(c.Disconnect());
}

}  // namespace

namespace {

class UsbCapture : public kvx::test::UsbFixture {
protected:
    std::vector<kvx::emu::Request> auxRequests()
    {
        std::vector<kvx::emu::Request> out;
        for (const auto& r : inst().requests())
            if (r.command == 25)
                out.push_back(r);
        return out;
    }
};

TEST_F(UsbCapture, ReadsInChunksOfFiveHundred)
{
    kvx::emu::TestSignal tone;
    tone.frequencyHz = 14e6;
    tone.amplitude = 1000;
    auto& c = connected(with(cfg500(), [&](auto& x) { x.signal = tone; }));
    std::vector<std::int16_t> s(2048, 0x7777);
    std::uint16_t status = 0xFFFF;
    // Drops the register writes made while connecting, so the log compared below holds only those
    // of the capture.
    inst().clearWriteLog();
    ASSERT_EQ(c.GetCaptureADCData(s.data(), 2048, &status, false, true), 0);
    EXPECT_EQ(status, 0);
    const auto reqs = auxRequests();
    // 2048 samples are four chunks of 500 and a last one of 48; the third payload word carries the
    // chunk size.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].payload, (std::vector<std::uint16_t> {0, 0x0800, 500}));
    EXPECT_EQ(reqs[4].payload, (std::vector<std::uint16_t> {0, 0x0800, 48}));
    // Arm (k = 11), then start the read-out.
    EXPECT_EQ(inst().writeLog(),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>> {{0x71, 20}, {0x71, 21}, {0x71, 6}}));
    EXPECT_EQ(s[0], 1000);
    EXPECT_EQ(s[4], -1000);
    EXPECT_EQ(s[2047], 707);  // chunks continue one capture: 2047 mod 8 = 7, cos(7 pi / 4)
}

TEST_F(UsbCapture, SizesWaitingFreeRunAndBadBlocks)
{
    auto& c = connected(cfg500());
    std::vector<std::int16_t> s(8192);
    std::uint16_t status = 0;
    // 1000 is refused while 1024 and 2048 are accepted, so a size is not simply rounded to
    // something usable.
    EXPECT_EQ(c.GetCaptureADCData(s.data(), 1000, &status, false, false), errorParameter);
    EXPECT_EQ(c.GetCaptureADCData(nullptr, 1024, &status, false, false), errorParameter);

    inst().setReg(0x72, 0x0003);  // still waiting for the trigger
    // A capture still waiting returns 0 as well. Callers have to look at the status before using
    // the samples, since none were requested.
    EXPECT_EQ(c.GetCaptureADCData(s.data(), 1024, &status, false, false), 0);
    EXPECT_EQ(status, 0x0003);
    EXPECT_TRUE(auxRequests().empty());

    // Register 0x72 still says waiting, but with the fourth argument set the read goes ahead. 1024
    // samples take chunks of 500, 500 and 24, and bit 0x0400 is set only in the first request.
    ASSERT_EQ(c.GetCaptureADCData(s.data(), 1024, &status, true, false), 0);
    const auto reqs = auxRequests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].payload[1], 0x0C00);
    EXPECT_EQ(reqs[1].payload[1], 0x0800);

    inst().setAuxLengthExtra(3);  // a block that does not hold the chunk it announces
    EXPECT_EQ(c.GetCaptureADCData(s.data(), 1024, &status, true, false), errorFailed);
    // Restores true lengths, so that the next failure can come only from the command error.
    inst().setAuxLengthExtra(0);
    inst().setCommandError(25, 7);
    EXPECT_EQ(c.GetCaptureADCData(s.data(), 1024, &status, true, false), errorFailed);
}

}  // namespace

namespace {

class UsbDebugData : public kvx::test::UsbFixture {};

TEST_F(UsbDebugData, LowBytesToTheCallerAndTheEngineeringFile)
{
    kvx::emu::TestSignal ramp;
    ramp.kind = kvx::emu::TestSignal::Kind::Ramp;
    auto& c = connected(with(cfg500(), [&](auto& x) { x.signal = ramp; }));
    ASSERT_TRUE(startStream());
    // A low byte is at most 0xFF, so an element still holding 0xFFFF was never written.
    std::vector<std::uint16_t> out(2 * 8192, 0xFFFF);
    c.GetDebugData(out.data(), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    // The ramp rises by one per sample, so sample 300 holds 300 and its low byte is 44.
    EXPECT_EQ(out[300], 300 & 0xFF);
    // The endpoint is shared with streaming, so its timeout has to be back at the default once the
    // debug read is over.
    EXPECT_EQ(c.UsbDevice()->endpointTimeout(c.UsbDevice()->dataIn()), kvx::usb::kDefaultTimeoutMs);
    std::ifstream f(kvx::platform::engineeringDir() / "test.csv");
    std::string first, second;
    std::getline(f, first);
    std::getline(f, second);
    EXPECT_EQ(first, "0");
    EXPECT_EQ(second, "1");
    // Bad requests read nothing.
    const std::size_t frames = inst().framesDelivered();
    c.GetDebugData(nullptr, 2);
    c.GetDebugData(out.data(), 0);
    // 100000 exceeds what the call accepts and is refused before any transfer; the 16384 elements
    // of the buffer could not hold it.
    c.GetDebugData(out.data(), 100000);
    EXPECT_EQ(inst().framesDelivered(), frames);
}

}  // namespace
