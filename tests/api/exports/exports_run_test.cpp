// Run-control, trigger and IQ block exports: the connection check, argument checks, the
// process-wide record time, second names, and a simulated acquisition read through every
// form of the IQ data exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

// Pairs an export's name with a call whose arguments are already bound, so one loop can check a
// whole table and name the row that failed. The lambdas capture the test's locals by reference, so
// a table must not outlive the test body that declares it.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

class ExportsRun : public ::testing::Test {
protected:
    // Runs after each test, including those that never connected, so DEVICE_Disconnect has to
    // answer noError without a connection too. The next test then starts disconnected.
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        // The maximum record time belongs to the process and not to a connection, so the
        // disconnect does not reset it. Without this line a test that sets 1.0 or 9.0 would change
        // the record lengths seen by the tests after it.
        IQBLK_SetIQRecordMaximumTimeLength(2.25);
    }
    // One simulated block of `length` samples at `bandwidth`.
    void acquire(double bandwidth, int length)
    {
        // Bandwidth and length have to be in place before the run, because the record is made with
        // the settings in force. The ASSERT macros leave a function with a bare return, which is
        // why this helper returns void.
        ASSERT_EQ(IQBLK_SetIQBandwidth(bandwidth), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(length), noError);
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        // One wait does for the short records made through this helper. Tests that make long
        // records poll in a loop instead.
        ASSERT_EQ(IQBLK_WaitForIQDataReady(1000, &ready), noError);
        ASSERT_TRUE(ready);
    }
    kvx::test::ScopedRoot root_;
};

// Estimates the frequency from the average phase step between neighbouring samples of an
// interleaved I, Q vector. At 7 MS/s a 1 MHz tone turns 2π/7, about 0.898 rad, per sample, and
// 0.898 * 7e6 / 2π gives 1e6 back. Steps beyond half a turn alias, so the result lies within
// ±rate/2; with fewer than two samples the sum stays 0 and so does the result.
double toneFrequency(const std::vector<float>& iq, double rate)
{
    std::complex<double> acc = 0.0;
    for (std::size_t i = 2; i + 1 < iq.size(); i += 2) {
        const std::complex<double> a(iq[i - 2], iq[i - 1]), b(iq[i], iq[i + 1]);
        // The product with the conjugate has the phase difference of the two samples as its angle.
        // Summing the products before taking the angle weights strong samples more and avoids
        // averaging angles that wrap at ±π.
        acc += b * std::conj(a);
    }
    return std::arg(acc) * rate / (2.0 * std::numbers::pi);
}

// Page faults the calling thread has taken: memory it touched for the first time. A
// simulated record is made on a worker of its own, whose faults count apart.
long threadFaults()
{
    rusage u {};
    // RUSAGE_THREAD is specific to Linux and counts the calling thread alone. The counter only
    // grows, so a caller takes the difference of two readings.
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// No test connects before this one runs its table, as the fixture disconnects after each, and
// SetSimMode is not called here. The pointers passed are non-null, so a missing connection is the
// reason left for a refusal.
TEST_F(ExportsRun, InstrumentExportsAnswer101WithoutConnection)
{
    double d = 0;
    bool b = true;
    uint32_t u = 0;
    int64_t s = 0;
    uint64_t ns = 0, ts = 5;
    // Starts at a value that is neither 0 nor the 2 samples asked for below, so a count written by
    // a failing call would show in the check after the loop.
    int n = 3;
    float f[8] = {};
    IQBLK_HEADER header {};
    IQBLK_ACQINFO info {};
    DataTransferEventCallbacks cb {};
    const Named calls[] = {
        {"TRIG_SetTriggerSource", [] { return TRIG_SetTriggerSource(1); }},
        {"TRIG_GetTriggerSource", [&] { return TRIG_GetTriggerSource(&u); }},
        {"TRIG_SetTriggerTransition", [] { return TRIG_SetTriggerTransition(2); }},
        {"TRIG_GetTriggerTransition", [&] { return TRIG_GetTriggerTransition(&u); }},
        {"TRIG_SetIFPowerTriggerLevel", [] { return TRIG_SetIFPowerTriggerLevel(-20); }},
        {"GetIFPowerTriggerLevel", [&] { return GetIFPowerTriggerLevel(&d); }},
        {"TRIG_GetTriggerPositionPercent", [&] { return TRIG_GetTriggerPositionPercent(&d); }},
        {"ForceTrigger", [] { return ForceTrigger(); }},
        {"TRIG_SetTriggerTime", [] { return TRIG_SetTriggerTime(0, 0, 0); }},
        {"TRIG_GetTriggerTime", [&] { return TRIG_GetTriggerTime(&s, &ns, &ns); }},
        {"TRIG_SetTriggerEachStitch", [] { return TRIG_SetTriggerEachStitch(); }},
        {"IQBLK_GetIQSampleRate", [&] { return IQBLK_GetIQSampleRate(&d); }},
        {"IQBLK_GetMaxIQRecordLength", [&] { return IQBLK_GetMaxIQRecordLength(&u); }},
        {"GetMaxAcquisitionSamples", [&] { return GetMaxAcquisitionSamples(&u); }},
        {"SetIQBandwidth", [] { return SetIQBandwidth(1e6); }},
        {"GetIQHeader", [&] { return GetIQHeader(&header); }},
        {"IQBLK_GetIQAcqInfo", [&] { return IQBLK_GetIQAcqInfo(&info); }},
        {"IQBLK_GetIQDataCplx", [&] { return IQBLK_GetIQDataCplx(f, &n, 2); }},
        {"IQBLK_GetIQDataDeinterleaved", [&] { return IQBLK_GetIQDataDeinterleaved(f, f + 4, &n, 2); }},
        {"GetIQData", [&] { return GetIQData(f, 0, 2); }},
        {"DEVICE_PrepareForRun", [] { return DEVICE_PrepareForRun(); }},
        {"DEVICE_StartFrameTransfer", [] { return DEVICE_StartFrameTransfer(); }},
        {"DEVICE_GetEnable", [&] { return DEVICE_GetEnable(&b); }},
        {"DEVICE_GetEventStatus", [&] { return DEVICE_GetEventStatus(0, &b, &ts); }},
        {"SetDataTransferEventCallbacks", [&] { return SetDataTransferEventCallbacks(&cb); }},
        {"ClearDataTransferEventCallbacks", [] { return ClearDataTransferEventCallbacks(); }},
    };
    // EXPECT and not ASSERT, so one export with a wrong answer does not hide the rows after it.
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
    EXPECT_EQ(n, 3) << "the newer forms set the count only on success";
}

TEST_F(ExportsRun, MaximumRecordTimeIsProcessWideAndClamped)
{
    double t = 0.0;
    // The rows run in order on one shared value. A time outside 1 to 9 is answered with
    // errorParameter and yet stores the nearer limit: 0.5 leaves 1.0 and 20.0 leaves 9.0. The NaN
    // row expects the 9.0 that the row before it stored, so moving it changes what it must expect.
    const struct {
        double set;
        ReturnStatus status;
        double stored;
    } cases[] = {{0.5, errorParameter, 1.0}, {20.0, errorParameter, 9.0}, {3.0, noError, 3.0},
                 {1.0, noError, 1.0},        {9.0, noError, 9.0},         {NAN, errorParameter, 9.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(IQBLK_SetIQRecordMaximumTimeLength(c.set), c.status) << c.set;
        ASSERT_EQ(IQBLK_GetIQRecordMaximumTimeLength(&t), noError);
        EXPECT_EQ(t, c.stored) << c.set;
    }
    EXPECT_EQ(IQBLK_GetIQRecordMaximumTimeLength(nullptr), errorParameter);
}

TEST_F(ExportsRun, ArgumentChecksAnswer302)
{
    // A connection comes first, so that errorNotConnected cannot be the answer. No run is started,
    // so the data reads in the table also show that a bad argument is reported ahead of the
    // missing record, which would be errorDataNotReady.
    ASSERT_EQ(SetSimMode(), noError);
    float f[8] = {};
    int n = 0;
    bool occurred = true;
    uint64_t ts = 9;
    // The rows with a start cover 5, -1 and 1: the older read forms refuse a start other than 0
    // here, even when the buffer and length are usable.
    const Named calls[] = {
        {"TRIG_GetTriggerSource", [] { return TRIG_GetTriggerSource(nullptr); }},
        {"TRIG_GetTriggerTransition", [] { return TRIG_GetTriggerTransition(nullptr); }},
        {"TRIG_GetIFPowerTriggerLevel", [] { return TRIG_GetIFPowerTriggerLevel(nullptr); }},
        {"GetTriggerPositionPercent", [] { return GetTriggerPositionPercent(nullptr); }},
        {"IQBLK_GetIQSampleRate", [] { return IQBLK_GetIQSampleRate(nullptr); }},
        {"IQBLK_GetMaxIQRecordLength", [] { return IQBLK_GetMaxIQRecordLength(nullptr); }},
        {"GetIQHeader", [] { return GetIQHeader(nullptr); }},
        {"GetIQAcqInfo", [] { return GetIQAcqInfo(nullptr); }},
        {"IQBLK_GetIQDataCplx data", [&] { return IQBLK_GetIQDataCplx(nullptr, &n, 2); }},
        {"IQBLK_GetIQDataCplx count", [&] { return IQBLK_GetIQDataCplx(f, nullptr, 2); }},
        {"IQBLK_GetIQData length 0", [&] { return IQBLK_GetIQData(f, &n, 0); }},
        {"IQBLK_GetIQDataDeinterleaved Q", [&] { return IQBLK_GetIQDataDeinterleaved(f, nullptr, &n, 2); }},
        {"GetIQData start 5", [&] { return GetIQData(f, 5, 2); }},
        {"GetIQDataCplx start -1", [&] { return GetIQDataCplx(f, -1, 2); }},
        {"GetIQDataDeinterleaved start 1", [&] { return GetIQDataDeinterleaved(f, f + 4, 1, 2); }},
        {"SetIQBandwidth 0", [] { return SetIQBandwidth(0.0); }},
        {"DEVICE_GetEventStatus null", [] { return DEVICE_GetEventStatus(0, nullptr, nullptr); }},
        {"DEVICE_GetEnable null", [] { return DEVICE_GetEnable(nullptr); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
    // An event number out of range still clears both outputs. They were set to true and 9
    // beforehand, so false and 0 can only come from the failing call.
    EXPECT_EQ(DEVICE_GetEventStatus(4, &occurred, &ts), errorParameter);
    EXPECT_FALSE(occurred);
    EXPECT_EQ(ts, 0u);
    EXPECT_EQ(TRIG_GetTriggerTime(nullptr, nullptr, nullptr), noError) << "null outputs are skipped";
}

// Most settings are written through one name and read through the other, which shows that both
// reach the same state. The literal 1 and 2 in the checks also pin the numeric values of
// TRIGSRC_IFPOWER and TRIGTRANS_HL that a client sees.
TEST_F(ExportsRun, TriggerSettingsRoundTrip)
{
    ASSERT_EQ(SetSimMode(), noError);
    uint32_t u = 99;
    double d = 0.0;
    ASSERT_EQ(TRIG_GetTriggerTransition(&u), noError);
    EXPECT_EQ(u, 1u) << "after creation";
    EXPECT_EQ(SetTriggerSource(TRIGSRC_IFPOWER), noError);
    EXPECT_EQ(GetTriggerSource(&u), noError);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(TRIG_SetTriggerTransition(TRIGTRANS_HL), noError);
    EXPECT_EQ(GetTriggerTransition(&u), noError);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(SetIFPowerTriggerLevel(-37.5), noError);
    EXPECT_EQ(TRIG_GetIFPowerTriggerLevel(&d), noError);
    EXPECT_EQ(d, -37.5);
    EXPECT_EQ(TRIG_SetTriggerPositionPercent(30.0), noError);
    // A position above 100 is dropped without an error status, so only the read that follows can
    // show it: the 30.0 set before must still be there.
    EXPECT_EQ(TRIG_SetTriggerPositionPercent(120.0), noError) << "ignored, still 0";
    EXPECT_EQ(TRIG_GetTriggerPositionPercent(&d), noError);
    EXPECT_EQ(d, 30.0);
    EXPECT_EQ(TRIG_ForceTrigger(), noError);
    EXPECT_EQ(TRIG_SetTriggerEachStitch(), noError);

    int64_t s = 0;
    uint64_t ns = 1, repeat = 0;
    // Three different numbers, so outputs returned in the wrong order would fail the checks.
    EXPECT_EQ(TRIG_SetTriggerTime(1700000000, 250, 1000000), noError);
    EXPECT_EQ(TRIG_GetTriggerTime(&s, &ns, &repeat), noError);
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(ns, 250u);
    EXPECT_EQ(repeat, 1000000u);
}

// One record is read several times before IQBLK_FinishedIQData. A read does not use the record up,
// so the forms can be compared float by float with exact equality.
TEST_F(ExportsRun, SimulatedBlockThroughEveryReadForm)
{
    ASSERT_EQ(SetSimMode(), noError);
    constexpr int kLength = 1000;
    acquire(5e6, kLength);
    double rate = 0.0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
    EXPECT_EQ(rate, 7e6);

    std::vector<float> iq(2 * kLength), cplx(2 * kLength), older(2 * kLength), i(kLength), q(kLength);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, kLength), noError);
    ASSERT_EQ(n, kLength);
    // The simulated instrument puts a tone 1 MHz above the centre.
    EXPECT_NEAR(toneFrequency(iq, rate), 1e6, 1e3);
    ASSERT_EQ(IQBLK_GetIQDataCplx(cplx.data(), &n, kLength), noError);
    ASSERT_EQ(IQBLK_GetIQDataDeinterleaved(i.data(), q.data(), &n, kLength), noError);
    // The older form takes a start where the newer ones take a count pointer, and so cannot report
    // how many samples it delivered.
    ASSERT_EQ(GetIQData(older.data(), 0, kLength), noError);
    EXPECT_EQ(cplx, iq);
    EXPECT_EQ(older, iq);
    for (int k = 0; k < kLength; ++k) {
        ASSERT_EQ(i[k], iq[2 * k]);
        ASSERT_EQ(q[k], iq[2 * k + 1]);
    }
    // Ten samples more than the record holds. Without a count to tell the client of the shortfall,
    // this form has to answer with an error.
    std::vector<float> longer(2 * (kLength + 10));
    EXPECT_EQ(GetIQDataCplx(longer.data(), 0, kLength + 10), errorParameter) << "a short block";

    IQBLK_HEADER header {};
    ASSERT_EQ(GetIQHeader(&header), noError);
    EXPECT_EQ(header.iqBandwidth, 5e6);
    // No centre is set in this test, so 1.5 GHz is the one the simulated instrument starts with.
    EXPECT_EQ(header.centerFrequency, 1.5e9);
    IQBLK_ACQINFO info {};
    ASSERT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
    EXPECT_EQ(info.acqStatus, 0u);
    EXPECT_EQ(info.triggerSampleIndex, static_cast<uint64_t>(kLength / 2)) << "default position 50 %";
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
    // Starts true, so that false has to come from the call.
    bool running = true;
    ASSERT_EQ(DEVICE_GetEnable(&running), noError);
    EXPECT_FALSE(running) << "the simulated instrument transfers no frames";

    uint32_t maxLength = 0;
    ASSERT_EQ(IQBLK_GetMaxIQRecordLength(&maxLength), noError);
    // 7e6 samples/s * 2.25 s = 15750000. The figure relies on TearDown putting the record time
    // back to 2.25 after the tests that change it.
    EXPECT_EQ(maxLength, 15750000u) << "7 MS/s for 2.25 s";
}

// Every read form answers as IQBLK_GetIQData. Before any run and while the simulated record
// is still being made: 303 at once, whatever length is asked, with nothing sized (the reading
// thread touches no new memory) and nothing written. With a record held: the same samples in
// every form, the count as each form sets it, and nothing written past what was delivered.
TEST_F(ExportsRun, EveryReadFormChecksTheRecordBeforeItSizesOrWritesAnything)
{
    constexpr int kRecord = 1000;
    constexpr float kUntouched = 7.5f;
    constexpr int kCountBefore = -3;
    // How a form treats its count argument: kAlways writes it on failure too, as 0; kOnSuccess
    // leaves it alone on failure; kNone has no such argument and reports a short block as
    // errorParameter.
    enum Count { kAlways, kOnSuccess, kNone };
    struct Form {
        const char* name;
        Count count;
        bool deinterleaved;
        // Interleaved forms write to i alone.
        std::function<ReturnStatus(float* i, float* q, int* count, int length)> read;
    };
    const Form forms[] = {
        {"IQBLK_GetIQData", kAlways, false, [](float* b, float*, int* n, int len) { return IQBLK_GetIQData(b, n, len); }},
        {"IQBLK_GetIQDataCplx", kOnSuccess, false,
         [](float* b, float*, int* n, int len) { return IQBLK_GetIQDataCplx(b, n, len); }},
        {"IQBLK_GetIQDataDeinterleaved", kOnSuccess, true,
         [](float* i, float* q, int* n, int len) { return IQBLK_GetIQDataDeinterleaved(i, q, n, len); }},
        {"GetIQData", kNone, false, [](float* b, float*, int*, int len) { return GetIQData(b, 0, len); }},
        {"GetIQDataCplx", kNone, false, [](float* b, float*, int*, int len) { return GetIQDataCplx(b, 0, len); }},
        {"GetIQDataDeinterleaved", kNone, true,
         [](float* i, float* q, int*, int len) { return GetIQDataDeinterleaved(i, q, 0, len); }},
    };
    // The smallest read, a part, exactly the record, and two far beyond it. 30'000'000 samples
    // would be 240 MB of floats, which shows in the fault count if a form sizes a buffer first.
    // Doubling INT_MAX no longer fits an int, so a form that computes the float count in int would
    // go wrong there.
    const int lengths[] = {1, 777, kRecord, 30'000'000, INT_MAX};

    // The shortest record time keeps the longest record, made while the reads run, small.
    ASSERT_EQ(IQBLK_SetIQRecordMaximumTimeLength(1.0), noError);
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(40e6), noError);
    uint32_t longest = 0;
    ASSERT_EQ(IQBLK_GetMaxIQRecordLength(&longest), noError);
    // Room for whatever a read may deliver: an I and a Q half, each of the longest record.
    // The test writes only the first samples of each half, so the rest is never touched.
    const std::size_t half = static_cast<std::size_t>(longest) + 1;
    // Plain new float[] leaves the floats uninitialised, so the pages stay untouched until
    // something writes to them. A std::vector or std::make_unique would zero the whole block and
    // take that memory at once.
    const std::unique_ptr<float[]> room(new float[2 * half]);
    float* const iq = room.get();
    float* const q = iq + half;
    // 2002 floats: the 1000 samples of the record interleaved, and one more pair that must keep
    // the fill value.
    constexpr std::size_t kSeen = 2 * (kRecord + 1);  // the floats checked at each half

    // held: the record as IQBLK_GetIQData gives it whole; null while none is ready.
    const auto readEveryForm = [&](const std::vector<float>* held) {
        for (const Form& form : forms)
            for (int length : lengths) {
                SCOPED_TRACE(::testing::Message() << form.name << ", " << length << " asked");
                // Refilled for each read, and before the first fault reading: the pages checked
                // here are then already in memory and do not count against the form.
                std::fill_n(iq, kSeen, kUntouched);
                std::fill_n(q, kSeen, kUntouched);
                std::vector<float> want(2 * kSeen, kUntouched);  // the first half's, then the second's
                int count = kCountBefore;
                const long faults = threadFaults();
                const ReturnStatus st = form.read(iq, q, &count, length);
                const long touched = threadFaults() - faults;
                // With a record of 1000 samples held, asking 777 gives 777 and asking INT_MAX
                // gives 1000. Without one it is 0, and the whole checked area must keep its fill
                // value.
                const int delivered = held != nullptr ? std::min(length, kRecord) : 0;
                ReturnStatus expected = held != nullptr ? noError : errorDataNotReady;
                // Only the status changes for these forms. delivered stays at 1000, so the samples
                // that exist are still expected in the buffer although the call answers
                // errorParameter.
                if (held != nullptr && form.count == kNone && length > kRecord)
                    expected = errorParameter;  // a short block
                EXPECT_EQ(st, expected);
                if (form.count == kAlways) {
                    EXPECT_EQ(count, delivered);
                } else if (form.count == kOnSuccess) {
                    EXPECT_EQ(count, st == noError ? delivered : kCountBefore);
                }
                for (int k = 0; k < delivered; ++k) {
                    want[form.deinterleaved ? k : 2 * k] = (*held)[2 * k];
                    want[form.deinterleaved ? kSeen + k : 2 * k + 1] = (*held)[2 * k + 1];
                }
                std::vector<float> got(iq, iq + kSeen);
                got.insert(got.end(), q, q + kSeen);
                const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
                // The streamed message is evaluated only when the check fails. That matters
                // because both iterators point at the end when the buffers agree and must not be
                // dereferenced then.
                EXPECT_TRUE(diff.first == got.end())
                    << "float " << (diff.first - got.begin()) << " is " << *diff.first << ", not " << *diff.second;
                if (held == nullptr) {
                    // A few faults are allowed for, such as stack or code pages used for the first
                    // time. A buffer for 30'000'000 samples, once touched, takes tens of thousands
                    // of them with 4 KiB pages.
                    EXPECT_LT(touched, 32) << "page faults of the reading thread: it sized something";
                }
            }
    };

    {
        SCOPED_TRACE("before any run");
        // Connected but never run, so the expected answer is errorDataNotReady and not
        // errorNotConnected.
        readEveryForm(nullptr);
    }
    {
        SCOPED_TRACE("while the simulated record is being made");
        // The longest record at the widest bandwidth takes long to make; the reads answer at once.
        ASSERT_EQ(IQBLK_SetIQRecordLength(longest), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        readEveryForm(nullptr);
        // Confirms that the reads above really fell within the making of the record. Had it been
        // finished earlier, they would not have tested that state. The wait of 0 asks without
        // blocking.
        bool ready = true;
        ASSERT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
        EXPECT_FALSE(ready) << "the record was made before the reads ended";
        // Ends the unfinished record before acquire changes the settings and starts a short one.
        ASSERT_EQ(DEVICE_Stop(), noError);
    }
    {
        SCOPED_TRACE("a record held");
        acquire(10e6, kRecord);
        std::vector<float> record(2 * kRecord);
        int n = 0;
        // The reference for all the reads that follow. IQBLK_FinishedIQData is not called, so the
        // record stays held through every form and length.
        ASSERT_EQ(IQBLK_GetIQData(record.data(), &n, kRecord), noError);
        ASSERT_EQ(n, kRecord);
        readEveryForm(&record);
    }
}

// A length above the maximum is taken and read back as given; a block then holds the
// maximum record time's samples. Below 2 or above INT32_MAX: 302, nothing changes.
TEST_F(ExportsRun, ARecordLongerThanTheMaximumHoldsTheMaximum)
{
    // The shortest record time keeps the simulated records small (each is 1 s of signal).
    ASSERT_EQ(IQBLK_SetIQRecordMaximumTimeLength(1.0), noError);
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(100e3), noError);
    uint32_t max = 0;
    ASSERT_EQ(IQBLK_GetMaxIQRecordLength(&max), noError);
    ASSERT_GT(max, 100000u);
    // Room for more than the maximum, and the read below asks for all of it: the count is then
    // limited by the record and not by the request.
    std::vector<float> iq(2 * (static_cast<std::size_t>(max) + 2000));
    // The rows build on each other. Both refused lengths expect 0x7FFFFFFF, which the second row
    // stored, to be still in force. Their delivered value is not used, since the loop skips the
    // run for them.
    const struct {
        uint32_t length;
        ReturnStatus status;
        uint32_t stored, delivered;
    } cases[] = {
        {max + 1000, noError, max + 1000, max},
        {0x7FFFFFFFu, noError, 0x7FFFFFFFu, max},
        {0x80000000u, errorParameter, 0x7FFFFFFFu, 0},
        {1, errorParameter, 0x7FFFFFFFu, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(IQBLK_SetIQRecordLength(c.length), c.status);
        uint32_t stored = 0;
        ASSERT_EQ(IQBLK_GetIQRecordLength(&stored), noError);
        EXPECT_EQ(stored, c.stored);
        if (c.status != noError)
            continue;
        ASSERT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        // Up to 600 waits, left as soon as the record is ready, since a full second of signal
        // takes a while to make.
        for (int i = 0; i < 600 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        int n = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, max + 2000), noError);
        EXPECT_EQ(n, static_cast<int>(c.delivered));
        // The record is given back and the run stopped before the next row changes the length.
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
    }
}

// The trigger position is a share of the record: 20 % of 4000 samples puts the trigger at index
// 800. Mode and position are set before acquire starts the run, as they apply to the record it
// makes.
TEST_F(ExportsRun, TriggeredSimulatedBlock)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(TRIG_SetTriggerMode(1), noError);
    ASSERT_EQ(TRIG_SetTriggerPositionPercent(20.0), noError);
    acquire(10e6, 4000);
    std::vector<float> iq(2 * 4000);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, 4000), noError);
    EXPECT_EQ(n, 4000);
    IQBLK_ACQINFO info {};
    ASSERT_EQ(GetIQAcqInfo(&info), noError);
    EXPECT_EQ(info.triggerSampleIndex, 800u);
}

// The simulated instrument makes its record after DEVICE_Run has returned, as the
// instrument acquires it: a disconnect, a stop or a new run while it is being made ends it
// cleanly, and a read of part of a long record fills only what was asked for.
TEST_F(ExportsRun, SimulatedRecordMadeAfterTheRunEndsCleanly)
{
    constexpr int kLength = 400000;
    constexpr int kAsked = 1000;
    // Sets bandwidth and length each time, because one of the interruptions drops the connection
    // and a new one follows. It does not wait for the record, so the interruption comes straight
    // after DEVICE_Run returns.
    const auto start = [] {
        ASSERT_EQ(IQBLK_SetIQBandwidth(40e6), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
    };
    const Named interruptions[] = {
        {"disconnect", [] { return DEVICE_Disconnect(); }},
        {"stop", [] { return DEVICE_Stop(); }},
        {"run", [] { return DEVICE_Run(); }},
    };
    for (const Named& interrupt : interruptions) {
        SCOPED_TRACE(interrupt.name);
        ASSERT_EQ(SetSimMode(), noError);
        start();
        ASSERT_EQ(interrupt.call(), noError);
        // The conversion to std::string compares the text; two const char pointers would compare
        // addresses. After a disconnect a new simulated connection is needed before the next run
        // can start.
        if (interrupt.name == std::string("disconnect")) {
            ASSERT_EQ(SetSimMode(), noError);
        }
        // A second, complete acquisition shows that the interruption left the instrument usable
        // and that the record it delivers is whole.
        start();
        bool ready = false;
        for (int i = 0; i < 600 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        // One sample pair more than is asked for, filled with 5.0, to catch a write past the
        // requested 1000 samples.
        std::vector<float> iq(2 * kAsked + 2, 5.0f);
        int n = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, kAsked), noError);
        ASSERT_EQ(n, kAsked);
        EXPECT_EQ(iq[2 * kAsked], 5.0f);
        EXPECT_EQ(iq[2 * kAsked + 1], 5.0f);
        // Drops the guard pair, which toneFrequency would otherwise take for a sample of the
        // signal.
        iq.resize(2 * kAsked);
        double rate = 0.0;
        ASSERT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
        EXPECT_NEAR(toneFrequency(iq, rate), 1e6, 1e3);
        // Each pass ends disconnected, so the next SetSimMode starts from the same state whichever
        // interruption came before.
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }
}

// Equal addresses mean that each pair is one function under two names, not a wrapper around the
// other, so a test through either name covers both. The casts to void* give the pointers one type
// to compare and print. The last pair is why these tests can start a run with DEVICE_Run or
// IQBLK_AcquireIQData alike.
TEST_F(ExportsRun, SecondNamesAreTheSameFunctions)
{
    EXPECT_EQ(reinterpret_cast<void*>(&SetTriggerSource), reinterpret_cast<void*>(&TRIG_SetTriggerSource));
    EXPECT_EQ(reinterpret_cast<void*>(&GetTriggerTransition), reinterpret_cast<void*>(&TRIG_GetTriggerTransition));
    EXPECT_EQ(reinterpret_cast<void*>(&GetIQSampleRate), reinterpret_cast<void*>(&IQBLK_GetIQSampleRate));
    EXPECT_EQ(reinterpret_cast<void*>(&GetMaxAcquisitionSamples), reinterpret_cast<void*>(&IQBLK_GetMaxIQRecordLength));
    EXPECT_EQ(reinterpret_cast<void*>(&GetIQAcqInfo), reinterpret_cast<void*>(&IQBLK_GetIQAcqInfo));
    EXPECT_EQ(reinterpret_cast<void*>(&DEVICE_Run), reinterpret_cast<void*>(&IQBLK_AcquireIQData));
}

}  // namespace
