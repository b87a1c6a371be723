// The 500/600 family's digital and synthesizer self tests (ids 0 to 10): FPGA register,
// supply, temperature sensors, the data path, the signal ADC's control and data
// interfaces, the reference oscillator and the lock of the synthesizers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>

#include "common/calibration_base.hpp"
#include "common/calkit/adc_meter.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/control_registers.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "common/scoped_transaction.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

namespace {

constexpr int kDigital500ReadyTimeoutMs = 5000;
constexpr std::uint32_t kDigital500FrameSamples = 8178;
constexpr int kDigital500FrameBuffers = 12;  // the USB controller's frame buffers

// Signal ADC: the register the control test toggles and the checkerboard pattern.
constexpr std::uint8_t kDigital500AdcTestRegister = 4;
constexpr std::uint8_t kDigital500Checkerboard = 5;
constexpr std::uint8_t kDigital500PatternOff = 0;
constexpr int kDigital500PatternLow = -21848;  // 0xAAA8 as a signed 16-bit sample
constexpr int kDigital500PatternHigh = 21844;  // 0x5554
// Two frames are recorded, although the test compares just the first two samples.
constexpr std::uint32_t kDigital500PatternRecord = 2 * kDigital500FrameSamples;
constexpr int kDigital500FlushFrames = 100;

constexpr std::uint32_t kDigital500SupplyChannel = 9;  // of the first monitor converter
constexpr std::uint32_t kDigital500TuneVoltageChannel = 3;  // of the second
constexpr std::uint32_t kDigital500LockTimeoutUs = 20000;
// Retries after the first try: the loops count from 0 to this value inclusive, so a frequency gets
// up to six tunings.
constexpr int kDigital500LockRetries = 5;
constexpr double kDigital500MHz = 1e6;

// Reference DAC range when the hardware does not state one, by LO chain type.
constexpr std::uint32_t kDigital500RefDacMaxType2 = 262143;
constexpr std::uint32_t kDigital500RefDacMaxOther = 4095;

constexpr double kDigital500LO1ClockFreqs[] = {98e6, 117.6e6, 123.2e6, 112e6};  // ends at the working rate
// LO type 2 is tested at the first entry only; the other types go through the list in order.
constexpr double kDigital500LO2Freqs[] = {1.12e9, 4.48e9, 1.12e9, 4.48e9};

// A raw ADC value as the unsigned 16-bit word the data path carried.
std::uint16_t digital500Word(float v)
{
    // Converting NaN or infinity to an integer is undefined in C++, so such values become 0.
    // Negative samples go through a wide signed integer first: -21848 masked with 0xFFFF gives
    // 0xAAA8.
    if (!std::isfinite(v))
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(v) & 0xFFFF);
}

}  // namespace

// The id given here comes back to the test as its argument and selects its limits and its result
// entry, so the numbers must agree with the limit table. The names are padded to 16 characters.
void cDiagnostics500::RegisterDigitalTests()
{
    AddTest(0, "FPGA WR/RD      ", [this](KVX_API::EST_TestId id) { return EST_FPGARegTest(id); });
    AddTest(1, "Supply Voltage  ", [this](KVX_API::EST_TestId id) { return EST_PowerTest(id); });
    AddTest(2, "Temp. Sensor    ", [this](KVX_API::EST_TestId id) { return EST_TempSensor(id); });
    AddTest(3, "GPIF Data       ", [this](KVX_API::EST_TestId id) { return EST_GPIFData(id); });
    AddTest(4, "SPI             ", [this](KVX_API::EST_TestId id) { return EST_ADCControlTest(id); });
    AddTest(5, "ADC Data        ", [this](KVX_API::EST_TestId id) { return EST_ADCDataTest(id); });
    AddTest(6, "Freq. Ref Tuning", [this](KVX_API::EST_TestId id) { return EST_RefTuning(id); });
    AddTest(7, "LO1 Clock Tuning", [this](KVX_API::EST_TestId id) { return EST_LO1Clock(id); });
    AddTest(8, "LO1 Tuning      ", [this](KVX_API::EST_TestId id) { return EST_LO1Tuning(id); });
    AddTest(9, "LO2 Tuning      ", [this](KVX_API::EST_TestId id) { return EST_LO2Tuning(id); });
    AddTest(10, "TGLO Tuning     ", [this](KVX_API::EST_TestId id) { return EST_TGLOTuning(id); });
}

// The lock is held for the lookup alone, not for the test that uses the value. A limit that
// GetLimit leaves unset reads as 0, which the sweeps refuse as a step and the data path test
// refuses as a frame count.
double cDiagnostics500::LimitValue(KVX_API::EST_TestId id, int index)
{
    std::lock_guard lock(m_state);
    double v = 0.0;
    GetLimit(id, index, &v);
    return v;
}

// Number of points from start to stop, both included where the step fits. From 0 to 10 in steps of
// 3 there are 4 points: 0, 3, 6 and 9. Equal start and stop give one point. On refusal the count
// stays 0, so a caller that ignored the result would tune nothing.
bool cDiagnostics500::SweepCount(double start, double stop, double step, std::size_t* count)
{
    *count = 0;
    if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step) || !(step > 0.0) || start > stop)
        return false;
    const double span = (stop - start) / step;
    // Checked before the conversion below, which is defined only for values that fit the integer.
    // An infinite span from overflow is refused here too.
    if (!(span < static_cast<double>(kMaxSweepPoints)))
        return false;
    // The last point may sit on stop up to rounding of the division.
    std::size_t n = static_cast<std::size_t>(std::floor(span)) + 1;
    // Both corrections use the same expression as the sweep loops, start + k * step. What is
    // counted here is exactly what gets tuned, and the last frequency does not pass stop.
    if (start + static_cast<double>(n) * step <= stop)
        ++n;
    while (n > 1 && start + static_cast<double>(n - 1) * step > stop)
        --n;
    // Needed a second time, because the correction upwards may have added one point to a count
    // already at the maximum.
    if (n > kMaxSweepPoints)
        return false;
    *count = n;
    return true;
}

// ---- Test 0: FPGA test register ------------------------------------------------------------

int cDiagnostics500::EST_FPGARegTest(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_FPGARegTest");
    WriteReportLine("W/R Walking 1's and 0's and checkerboard to FPGA test register");
    // Sixteen walking ones, sixteen walking zeros and two checkerboards make 34 values; the array
    // has no room to spare.
    std::uint16_t values[34];
    int n = 0;
    for (int bit = 0; bit < 16; ++bit)
        values[n++] = static_cast<std::uint16_t>(1u << bit);
    // The complement is formed in 32 bits and the cast drops the upper half: bit 0 gives 0xFFFE,
    // bit 15 gives 0x7FFF.
    for (int bit = 0; bit < 16; ++bit)
        values[n++] = static_cast<std::uint16_t>(~(1u << bit));
    values[n++] = 0xAAAA;
    values[n++] = 0x5555;

    int successes = 0, failures = 0;
    // Runs through all the values even after a mismatch, so the report shows which bits are
    // affected rather than just the first failure.
    for (const std::uint16_t written : values) {
        rfControl.WriteTestRegister(written);
        const auto read = static_cast<std::uint16_t>(rfControl.ReadTestRegister());
        if (read == written) {
            ++successes;
        } else {
            ++failures;
            WriteReportError("Wrote 0x%04x, Read 0x%04x", written, read);
        }
    }
    const int status = failures != 0 ? KVX_API::kEstFail : KVX_API::kEstPass;
    RecordResult(id, status, "%d successful reads, %d failures.", successes, failures);
    return status;
}

// ---- Test 1: supply voltage ----------------------------------------------------------------

int cDiagnostics500::EST_PowerTest(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_PowerTest");
    const double lower = LimitValue(id, 0);
    const double upper = LimitValue(id, 1);
    KVX_API::iADC* monitor = rfControl.GetMonitorADC1();
    // Without a monitor converter the voltage reads 0, which fails as long as the lower limit lies
    // above 0.
    const double vdd = monitor != nullptr ? monitor->ReadChannel(kDigital500SupplyChannel) : 0.0;
    // IsOutsideLimits takes the upper limit before the lower one, the reverse of their order in
    // the limit table.
    const int status = IsOutsideLimits(vdd, upper, lower) ? KVX_API::kEstFail : KVX_API::kEstPass;
    WriteReportLine("Testing for Vdd between upper and lower limits");
    WriteReportLine("Upper Limit = %f", upper);
    WriteReportLine("Lower Limit = %f", lower);
    WriteReportLine("Vdd = %f", vdd);
    RecordResult(id, status, "Vdd = %f.", vdd);
    return status;
}

// ---- Test 2: temperature sensor ------------------------------------------------------------

int cDiagnostics500::EST_TempSensor(KVX_API::EST_TestId id)
{
    static constexpr const char* kFailLines[5] = {
        "Failed to read local temperature",    "Failed to read remote temperature 1",
        "Failed to read remote temperature 2", "Failed to read remote temperature 3",
        "Failed to read remote temperature 4",
    };
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_TempSensor");
    KVX_API::iTempSense* sensor = rfControl.GetTempSensor();
    double t[5] = {};
    bool failed = false;
    // Each channel is tried even after a failure, so the report names every sensor that can't be
    // read. A missing sensor object fails all five.
    for (std::uint32_t channel = 0; channel < 5; ++channel) {
        if (sensor == nullptr || !sensor->GetTemperature(channel, &t[channel])) {
            failed = true;
            WriteReportError("%s", kFailLines[channel]);
        }
    }
    if (failed) {
        RecordResult(id, KVX_API::kEstFail, "Failed to read sensor(s).");
        return KVX_API::kEstFail;
    }
    // Passing means only that the readings came back; the temperatures themselves are not compared
    // with any limit.
    WriteReportLine("Testing for successful read of temperature devices");
    WriteReportLine("Local Temp = %f", t[0]);
    WriteReportLine("Remote Temp 1 = %f", t[1]);
    WriteReportLine("Remote Temp 2 = %f", t[2]);
    WriteReportLine("Remote Temp 3 = %f", t[3]);
    WriteReportLine("Remote Temp 4 = %f", t[4]);
    RecordResult(id, KVX_API::kEstPass, "Local Temp = %2.0f degC.", t[0]);
    return KVX_API::kEstPass;
}

// ---- Test 3: data path ---------------------------------------------------------------------

int cDiagnostics500::EST_GPIFData(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_GPIFData");
    const double frameLimit = LimitValue(id, 0);
    // A count outside the range would overflow the record length or hold the test for
    // minutes: refused before anything changes.
    if (!(frameLimit >= 1.0 && frameLimit < static_cast<double>(kMaxGPIFFrames) + 1.0)) {
        RecordResult(id, KVX_API::kEstFail, "Frame count %g outside 1 to %d.", frameLimit, kMaxGPIFFrames);
        return KVX_API::kEstFail;
    }
    // Fractions are cut off, which is why the range check above allows values up to just below the
    // maximum plus one.
    const int frames = static_cast<int>(frameLimit);
    // A run under way (a client's) would pass its frames, made before the counter, into the
    // record. A run from a stopped instrument gets a new frame descriptor, and the IQ
    // consumer's frame-id check drops every frame of the old one.
    dataManager.Stop();
    KVX_API::cControlRegisters* regs = rfControl.GetControlRegisters();
    if (regs != nullptr)
        rfControl.writeRegisterField(regs->GPIFTestReg, regs->GPIFTestMode, 1);
    dataManager.SetCenterFreq(1e6, false, -1.0);
    WriteReportLine("Verifying GPIF by checking for discontinuities in FPGA incrementing data sequence");

    // Ten frames, for example, make 81780 samples. The range check on the frame count keeps this
    // product within 32 bits.
    const std::uint32_t samples = static_cast<std::uint32_t>(frames) * kDigital500FrameSamples;
    dataManager.SetIQRecordLength(samples);
    // A loaded host may still be taking in frames when the wait's time has passed.
    const std::uint64_t offeredAtRun = m_iqConsumer.SamplesOffered();
    // The count of samples offered is taken before this call. Taken after it, frames that had
    // already arrived would be missing from the progress the wait looks at.
    dataManager.Run(0);
    bool ready = false;
    KVX_API::calkit::WaitForRecord(dataManager, m_iqConsumer, kDigital500ReadyTimeoutMs, offeredAtRun, &ready);
    int status = KVX_API::kEstPass;
    int errors = 0, boundaryErrors = 0;
    if (!ready) {
        dataManager.Stop();
        status = KVX_API::kEstFail;
    } else {
        Numa::VecReal32 data(samples);
        // A scale of 1.0 keeps the raw converter values, which digital500Word needs to recover the
        // counter words. The record is copied out before the run is stopped.
        m_iqConsumer.GetADCData(data, static_cast<int>(samples), 1.0f, nullptr);
        dataManager.Stop();
        auto word = [&](std::uint32_t i) { return digital500Word(data[i]); };
        // The counter may start anywhere: the first word is accepted as it is and only the steps
        // after it are checked.
        std::uint16_t previous = word(0);
        for (std::uint32_t i = 1; i < samples; ++i) {
            std::uint16_t current = word(i);
            // The cast makes the expected value wrap with the counter: after 0xFFFF comes 0x0000,
            // which is no error.
            const auto expected = static_cast<std::uint16_t>(previous + 1);
            if (current != expected) {
                ++errors;
                // Sample 8177 is the last of frame 0 and sample 8178 the first of frame 1. An
                // error at position 0 means the sequence broke between two frames, which is
                // counted separately as a boundary error.
                const std::uint32_t frame = i / kDigital500FrameSamples;
                const std::uint32_t sample = i % kDigital500FrameSamples;
                if (sample == 0)
                    ++boundaryErrors;
                const bool hasNext = i + 1 < samples;
                char next[16] = "END  ";
                if (hasNext)
                    std::snprintf(next, sizeof next, "0x%04x", word(i + 1));
                // The buffer number is the frame modulo 12, so frame 25 is reported as buffer 1.
                // Errors that keep to one buffer can be recognised that way.
                WriteReportError("Error.  Frame:%4d    Samp#: %4d    Data: 0x%04x, [0x%04x], %s    Expected: [0x%04x]    "
                                 "FX3 Frame buffer (0-11): %2d",
                                 static_cast<int>(frame), static_cast<int>(sample), previous, current, next, expected,
                                 static_cast<int>(frame % kDigital500FrameBuffers));
                status = KVX_API::kEstFail;
                // One wrong sample between two good ones: go on from the sequence.
                if (hasNext && word(i + 1) == static_cast<std::uint16_t>(previous + 2))
                    current = expected;
            }
            // After a real gap the check continues from the word received. In 5, 6, 9, 10 only the
            // 9 is an error. In 5, 6, 99, 8 the word after the bad one fits, so current was set to
            // 7 and the 8 passes. Either way one fault counts once.
            previous = current;
        }
    }
    // Reached after a timeout as well as after a full check, so the counter pattern does not stay
    // on for the next test.
    if (regs != nullptr)
        rfControl.writeRegisterField(regs->GPIFTestReg, regs->GPIFTestMode, 0);
    if (errors == 0)
        RecordResult(id, status, "%d frames, no errors.", frames);
    else
        RecordResult(id, status, "%d frames, %d error(s), %d on frame boundaries.", frames, errors, boundaryErrors);
    return status;
}

// ---- Test 4: control interface of the signal ADC --------------------------------------------

int cDiagnostics500::EST_ADCControlTest(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_ADCControlTest");
    WriteReportLine("Verifying ADC control by reading and writing ADC register");
    KVX_API::iADC* adc = rfControl.GetADC();
    // Without a converter reads give 0 and writes do nothing. The complement is then 0xFF, the
    // read back 0, and the test fails as a mismatch without a separate check.
    auto read = [&] {
        return static_cast<std::uint8_t>(adc != nullptr ? adc->ReadRegister(kDigital500AdcTestRegister) : 0);
    };
    auto write = [&](std::uint8_t v) {
        if (adc != nullptr)
            adc->WriteRegister(kDigital500AdcTestRegister, v);
    };
    int status = KVX_API::kEstPass;
    const std::uint8_t saved = read();
    WriteReportLine("Read: 0x%02x", saved);
    // Flips all eight bits, and restoring flips them back, so each bit is seen in both states with
    // two writes. A saved value of 0x14, for example, is tested with 0xEB.
    const auto complement = static_cast<std::uint8_t>(~saved & 0xFF);
    write(complement);
    const std::uint8_t first = read();
    WriteReportLine("Write: 0x%02x, Read: 0x%02x", complement, first);
    if (first != complement) {
        WriteReportError("Reg: 0x%x,  Write: 0x%02x, Read: 0x%02x   READBACK MISMATCH", kDigital500AdcTestRegister,
                         complement, first);
        status = KVX_API::kEstFail;
    }
    WriteReportLine("Writing original value: 0x%02x", saved);
    // Done even if the first comparison failed: the register belongs to the working setup of the
    // converter, and the restore is itself checked.
    write(saved);
    const std::uint8_t back = read();
    WriteReportLine("Read back original value: 0x%02x", back);
    if (back != saved) {
        WriteReportError("Reg: 0x%x,  Write: 0x%02x, Read: 0x%02x   READBACK MISMATCH", kDigital500AdcTestRegister, saved,
                         back);
        status = KVX_API::kEstFail;
    }
    RecordResult(id, status, "Wrote 0x%02X, read 0x%02X.", complement, first);
    return status;
}

// ---- Test 5: data interface of the signal ADC -----------------------------------------------

int cDiagnostics500::EST_ADCDataTest(KVX_API::EST_TestId id)
{
    KVX_API::iADC* adc = rfControl.GetADC();
    if (adc != nullptr)
        adc->SetTestPattern(kDigital500Checkerboard);
    // The frame-id check stays on: every run starts a new frame descriptor, so frames made
    // before the pattern (a previous test's tail, however long) never reach the record.
    m_iqConsumer.SetFrameIdCheck(true);
    // Remembered for the end of the test. The expected codes apply to data that is not inverted,
    // so the inversion must be off while the record is made.
    const bool inversion = rfControl.GetDataInv();
    rfControl.SetDataInv(false);
    // Runs frames through after the pattern and the inversion were changed, before the record that
    // counts is started.
    AcquireFrames(kDigital500FlushFrames);
    WriteReportLine("Testing ADC checkerboard test mode. ADC output should be 0xAAA8,0x5554 or 0x5554,0xAAA8");

    dataManager.SetIQRecordLength(kDigital500PatternRecord);
    // Taken before the run starts, as in the data path test, so that the wait can tell new samples
    // from earlier ones.
    const std::uint64_t offeredAtRun = m_iqConsumer.SamplesOffered();
    dataManager.Run(0);
    bool ready = false;
    KVX_API::calkit::WaitForRecord(dataManager, m_iqConsumer, kDigital500ReadyTimeoutMs, offeredAtRun, &ready);
    int status = KVX_API::kEstFail;
    if (ready) {
        Numa::VecReal32 data(kDigital500PatternRecord);
        m_iqConsumer.GetADCData(data, static_cast<int>(kDigital500PatternRecord), 1.0f, nullptr);
        dataManager.Stop();
        // Back to a signed 16-bit value to match the constants: the word 0xAAA8 is 43688 unsigned
        // and -21848 signed.
        const int a = static_cast<std::int16_t>(digital500Word(data[0]));
        const int b = static_cast<std::int16_t>(digital500Word(data[1]));
        // The record may begin on either half of the alternating pattern, so both orders pass.
        const bool pass = (a == kDigital500PatternLow && b == kDigital500PatternHigh) ||
            (a == kDigital500PatternHigh && b == kDigital500PatternLow);
        status = pass ? KVX_API::kEstPass : KVX_API::kEstFail;
        // The mask removes the sign extension; without it -21848 would print as 0xFFFFAAA8.
        RecordResult(id, status, "adcData[0],adcData[1] = 0x%04X,0x%04X", static_cast<unsigned>(a & 0xFFFF),
                     static_cast<unsigned>(b & 0xFFFF));
    } else {
        dataManager.Stop();
        RecordResult(id, KVX_API::kEstFail, "Timeout waiting for data");
    }

    // Shared by the pass, fail and timeout paths. The pattern must go off and the inversion come
    // back before the closing flush, so that the flushed frames already have the normal settings.
    if (adc != nullptr)
        adc->SetTestPattern(kDigital500PatternOff);
    m_iqConsumer.SetFrameIdCheck(true);
    rfControl.SetDataInv(inversion);
    AcquireFrames(kDigital500FlushFrames);
    return status;
}

// ---- Test 6: reference oscillator ----------------------------------------------------------

int cDiagnostics500::EST_RefTuning(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_RefTuning");
    const double dacLimit = LimitValue(id, 0);
    const double rise = LimitValue(id, 1);
    const double settleLimit = LimitValue(id, 2);
    // A required rise of zero or less, or NaN, selects the short form: only the reference lock is
    // read and the DAC is left alone.
    if (!(rise > 0.0)) {
        const bool locked = rfControl.RefClkLocked();
        const int status = locked ? KVX_API::kEstPass : KVX_API::kEstFail;
        RecordResult(id, status, "Reference lock: %d", locked ? 1 : 0);
        return status;
    }

    // The DAC's own full scale, or what the hardware record states when that is more: the
    // default codes are full scale.
    std::uint32_t dacMax = rfControl.GetLOType() == 2 ? kDigital500RefDacMaxType2 : kDigital500RefDacMaxOther;
    // The hardware record can only raise the range, not lower it; a missing record or a stated
    // maximum of 0 leaves the value chosen by LO type.
    if (KVX_API::cHW* hw = dataManager.GetHW())
        if (const KVX_API::HardwareCapabilities* caps = hw->GetHardwareCapabilities(); caps != nullptr && caps->RefOscDACMax > 0)
            dacMax = std::max(dacMax, caps->RefOscDACMax);
    // Written so that NaN is refused too. Anything below the maximum plus one is accepted because
    // the conversion cuts off the fraction: 4095.5 becomes 4095.
    if (!(dacLimit >= 0.0 && dacLimit < static_cast<double>(dacMax) + 1.0)) {
        RecordResult(id, KVX_API::kEstFail, "DAC code %g outside 0 to %u.", dacLimit, dacMax);
        return KVX_API::kEstFail;
    }
    // Bounds the wait below, which would otherwise hold the test for as long as the limit says.
    if (!(settleLimit >= 0.0 && settleLimit < static_cast<double>(kMaxSettleMs) + 1.0)) {
        RecordResult(id, KVX_API::kEstFail, "Settling time %g ms outside 0 to %d ms.", settleLimit, kMaxSettleMs);
        return KVX_API::kEstFail;
    }
    const auto dac = static_cast<std::uint32_t>(dacLimit);
    const auto settle = static_cast<std::uint32_t>(settleLimit);

    WriteReportLine("Checking frequency reference by checking for lock with DAC set to 0x%03x and verifying voltage "
                    "difference of at least %2.3f V.",
                    dac, rise);
    KVX_API::iDAC* refDac = rfControl.GetRefOscDAC();
    KVX_API::iADC* monitor = rfControl.GetMonitorADC2();
    // Without a monitor both readings are 0. The difference is then 0, which can't exceed a
    // positive rise, so the test fails.
    auto tuneVoltage = [&] { return monitor != nullptr ? monitor->ReadChannel(kDigital500TuneVoltageChannel) : 0.0; };
    // The code and its voltage must be read before the DAC is changed: one is needed to restore
    // it, the other is the base of the comparison.
    const std::uint32_t saved = refDac != nullptr ? refDac->GetDAC() : 0;
    const double before = tuneVoltage();
    WriteReportLine("DAC set to 0x%03x, tune voltage reads %2.3f V", saved, before);
    if (refDac != nullptr)
        refDac->SetDAC(dac, 0);
    // The transaction is closed before the wait, so that the settling time starts after the DAC
    // write and not before it.
    rfControl.closeTransaction();
    rfControl.SynchronizedSleep(settle);
    const double after = tuneVoltage();
    WriteReportLine("DAC set to 0x%03x, tune voltage reads %2.3f V", dac, after);
    // Read while the test code is still set. After the DAC is restored, the lock would say nothing
    // about the tested setting.
    const bool locked = rfControl.RefClkLocked();
    // Signed on purpose of the comparison: a falling voltage fails. With a required rise of 0.5 V,
    // going from 1.2 V to 1.9 V passes, while a rise of exactly 0.5 V does not.
    const double difference = after - before;
    const int status = difference > rise && locked ? KVX_API::kEstPass : KVX_API::kEstFail;
    WriteReportLine("Voltage difference is %2.3f V, reference lock reports: %d", difference, locked ? 1 : 0);
    if (refDac != nullptr)
        refDac->SetDAC(saved, 0);
    WriteReportLine("DAC set back to 0x%03x", saved);
    RecordResult(id, status, "Reference lock: %d, Tune voltage difference: %2.3f V.", locked ? 1 : 0, difference);
    return status;
}

// ---- Test 7: LO1 clock synthesizer ----------------------------------------------------------

int cDiagnostics500::EST_LO1Clock(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_LO1Clock");
    // Only LO type 1 is tested here. The others are recorded as passed with a note, not as not
    // applicable.
    if (rfControl.GetLOType() != 1) {
        RecordResult(id, KVX_API::kEstPass, "LO1 Clock POST: Test not applicable for this version of HW.");
        return KVX_API::kEstPass;
    }
    KVX_API::iLO* clock = rfControl.GetLO1ClockSynth();
    const std::uint16_t mask = LockWaitMask500(rfControl.GetControlRegisters(), kLockWaitLO1Clock);
    int status = KVX_API::kEstPass;
    // A failure does not end the loop. The last frequency is always set, which matters because it
    // is the one the clock must be left at.
    for (const double f : kDigital500LO1ClockFreqs) {
        {
            // The block ends the burst before the lock status is queried below; merging the two
            // would query it while the writes are still in their transaction.
            KVX_API::ScopedTransaction burst(rfControl);
            // The order counts: the queue is emptied first, the synthesizer's writes go in and are
            // committed, then the lock wait is written, and the mask that names the lock to wait
            // for comes last.
            rfControl.ClearScratchPadQueue();
            if (clock != nullptr)
                clock->SetLOFreq(f);
            rfControl.CommitScratchPadQueue();
            rfControl.WriteScratchPadU16(KVX_API::scratch::kLoLockWait,
                                         static_cast<std::uint16_t>(clock != nullptr ? clock->LockWait() : 0));
            rfControl.WriteScratchPadU16(KVX_API::scratch::kWaitForLock, mask);
        }
        if (!rfControl.GetWaitForLockStatus()) {
            WriteReportError("LO1 Clock failed to lock to %1.3f MHz, lockRegister=0x%x", f / kDigital500MHz,
                             rfControl.GetWaitForLockValue());
            status = KVX_API::kEstFail;
        }
    }
    RecordResult(id, status,
                 status == KVX_API::kEstFail ? "LO1 Clock POST: One or more frequencies failed to lock."
                                    : "LO1 Clock POST: Locked to all frequencies.");
    return status;
}

// ---- Test 8: LO1 over its range -------------------------------------------------------------

int cDiagnostics500::EST_LO1Tuning(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_LO1Tuning");
    const double start = LimitValue(id, 0);
    const double stop = LimitValue(id, 1);
    const double step = LimitValue(id, 2);
    const bool check = LimitValue(id, 3) > 0.0;
    std::size_t count = 0;
    if (!SweepCount(start, stop, step, &count)) {
        RecordResult(id, KVX_API::kEstFail, "LO1 POST: Sweep of %g Hz to %g Hz in steps of %g Hz refused.", start, stop, step);
        return KVX_API::kEstFail;
    }

    int status = KVX_API::kEstPass;
    bool falseLock = false;
    // A lock reported while LO1 is off means the lock signal can't be believed, so the sweep would
    // prove nothing and is skipped.
    if (check) {
        KVX_API::iLO* lo1 = rfControl.GetLO1();
        auto readFalseLock = [&] {
            if (rfControl.LO1Locked()) {
                WriteReportError("LO1 POST: False lock of LO1 detected. Aborting test...");
                falseLock = true;
                status = KVX_API::kEstFail;
            }
        };
        // An LO1 that can power itself down is tested that way and only needs powering up again.
        // Otherwise the synthesizer's enable line is used, and the chip has to be initialised
        // again afterwards.
        if (lo1 != nullptr && lo1->PowerDown()) {
            readFalseLock();
            lo1->PowerUp();
        } else {
            rfControl.SetLO1SynthEnable(false);
            readFalseLock();
            {
                // Its own block, so that the enable is finished before the burst with the
                // initialisation begins. The LO is brought back even if a false lock was found.
                KVX_API::ScopedTransaction burst(rfControl);
                rfControl.SetLO1SynthEnable(true);
            }
            KVX_API::ScopedTransaction burst(rfControl);
            KVX_API::CalibrationBase* calibration = dataManager.GetCalibration();
            if (lo1 != nullptr)
                lo1->Initialize(calibration);
            // With LO type 1 the separate PLL is initialised again as well, after LO1 and within
            // the same burst.
            if (rfControl.GetLOType() == 1)
                if (KVX_API::iLO* pll = rfControl.GetPLL())
                    pll->Initialize(calibration);
        }
    }

    WriteReportLine("LO1 POST: Checking LO1 lock every %1.1f MHz from %1.0f MHz to %1.0f MHz", step / kDigital500MHz,
                    start / kDigital500MHz, stop / kDigital500MHz);
    int failed = 0;
    KVX_API::cHW* hw = dataManager.GetHW();
    for (std::size_t k = 0; !falseLock && k < count; ++k) {
        // Calculated from the index instead of adding the step each time, so rounding errors don't
        // pile up and the points match those SweepCount counted.
        const double f = start + static_cast<double>(k) * step;
        bool locked = false;
        // LO1 is tuned afresh in each try, not just asked again. Without a hardware object locked
        // stays false, and the frequency counts as failed after the last try.
        for (int attempt = 0; attempt <= kDigital500LockRetries && !locked; ++attempt) {
            TuneLO1ForLockTest(f);
            if (hw != nullptr)
                hw->CheckLo1LockStatus(&locked, kDigital500LockTimeoutUs);
        }
        if (!locked) {
            WriteReportError("LO1 POST: Failed to lock LO1 to %1.0f MHz", f / kDigital500MHz);
            status = KVX_API::kEstFail;
            ++failed;
        }
    }
    if (status == KVX_API::kEstPass)
        RecordResult(id, status, "LO1 POST: Locked between %1.0f MHz and %1.0f MHz.", start / kDigital500MHz,
                     stop / kDigital500MHz);
    else
        RecordResult(id, status, "LO1 POST: Failed %d times between %1.0f MHz and %1.0f MHz.", failed,
                     start / kDigital500MHz, stop / kDigital500MHz);
    return status;
}

// ---- Test 9: LO2 ---------------------------------------------------------------------------

int cDiagnostics500::EST_LO2Tuning(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_LO2Tuning");
    KVX_API::iLO* lo2 = rfControl.GetLO2();
    int status = KVX_API::kEstPass;
    bool falseLock = false;
    auto readFalseLock = [&] {
        if (rfControl.LO2Locked()) {
            WriteReportError("LO2 POST: False lock detected.");
            falseLock = true;
            status = KVX_API::kEstFail;
        }
    };
    // Same choice as for LO1: power down where the chip supports it, otherwise the enable line.
    // LO2 is switched on again in both branches, even after a false lock.
    if (lo2 != nullptr && lo2->PowerDown()) {
        readFalseLock();
        lo2->PowerUp();
    } else {
        rfControl.SetLO2Enable(false);
        readFalseLock();
        // Lives to the end of the branch, so the enable is complete before the first frequency is
        // set below.
        KVX_API::ScopedTransaction burst(rfControl);
        rfControl.SetLO2Enable(true);
    }

    if (!falseLock) {
        const std::size_t n = rfControl.GetLOType() == 2 ? 1 : std::size(kDigital500LO2Freqs);
        for (std::size_t i = 0; i < n; ++i) {
            const double f = kDigital500LO2Freqs[i];
            {
                // The burst closes before the lock is read. Unlike LO1, each frequency gets a
                // single try here.
                KVX_API::ScopedTransaction burst(rfControl);
                if (lo2 != nullptr)
                    lo2->SetLOFreq(f);
            }
            if (!rfControl.LO2Locked()) {
                WriteReportError("LO2 POST: Failed to lock LO2 to %1.0f MHz", f / kDigital500MHz);
                status = KVX_API::kEstFail;
            }
        }
    }
    // A false lock sets the failing status too and is recorded with the same text; the line
    // written when it was found tells the two apart.
    RecordResult(id, status,
                 status == KVX_API::kEstFail ? "LO2 POST: One or more frequencies failed to lock."
                                    : "LO2 POST: Locked to all frequencies.");
    return status;
}

// ---- Test 10: tracking-generator LO ---------------------------------------------------------

int cDiagnostics500::EST_TGLOTuning(KVX_API::EST_TestId id)
{
    // Decided before the header and the limits, so an instrument without a tracking generator gets
    // no test section in the report.
    if (!rfControl.QueryTGInstalled()) {
        RecordResult(id, KVX_API::kEstNotApplicable, "TGLO POST: TG not installed.");
        return KVX_API::kEstNotApplicable;
    }
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_TGLOTuning");
    const double start = LimitValue(id, 0);
    const double stop = LimitValue(id, 1);
    const double step = LimitValue(id, 2);
    const bool check = LimitValue(id, 3) > 0.0;
    std::size_t count = 0;
    if (!SweepCount(start, stop, step, &count)) {
        RecordResult(id, KVX_API::kEstFail, "TGLO POST: Sweep of %g Hz to %g Hz in steps of %g Hz refused.", start, stop, step);
        return KVX_API::kEstFail;
    }
    WriteReportLine("TGLO POST: Check TGLO lock every %1.0f MHz from %1.0f MHz to %1.0f MHz", step / kDigital500MHz,
                    start / kDigital500MHz, stop / kDigital500MHz);
    KVX_API::cHW* hw = dataManager.GetHW();
    // Each switch has its own transaction, which is finished when the call returns. The lock reads
    // that follow therefore see the new state.
    auto enable = [&](bool on) {
        KVX_API::ScopedTransaction burst(rfControl);
        if (hw != nullptr)
            hw->SetTgEnable(on);
    };
    // The client's generator is left as it was found: on or off here, its frequency and
    // level by the caller that keeps the client's settings.
    const bool clientOn = hw != nullptr && hw->GetTgEnable();
    // The generator is on for the sweep whatever the client had; the state found was saved just
    // before.
    enable(true);

    int status = KVX_API::kEstPass;
    int failed = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double f = start + static_cast<double>(k) * step;
        // Unlike the LO1 test, the false lock is looked for at each point: the generator goes off,
        // must not report a lock, and comes back on before it is tuned.
        if (check) {
            enable(false);
            if (rfControl.TGLocked()) {
                WriteReportError("TGLO POST: False Lock at %1.0f MHz", f / kDigital500MHz);
                status = KVX_API::kEstFail;
                // Leaves the generator off and the remaining points untested; the restore after
                // the loop still runs.
                break;
            }
            enable(true);
        }
        bool locked = false;
        // Up to six tunings, as for LO1. The generator is retuned each time, and without a
        // hardware object the point counts as failed.
        for (int attempt = 0; attempt <= kDigital500LockRetries && !locked; ++attempt) {
            TuneTGLOForLockTest(f, static_cast<int>(kDigital500LockTimeoutUs));
            if (hw != nullptr)
                hw->CheckTgLockStatus(&locked, kDigital500LockTimeoutUs);
        }
        if (!locked) {
            WriteReportError("TGLO POST: Lock Failure at %1.0f MHz", f / kDigital500MHz);
            status = KVX_API::kEstFail;
            ++failed;
        }
    }
    // Both ways out of the loop pass here, so the client's on or off state returns after a false
    // lock as well.
    enable(clientOn);
    if (status == KVX_API::kEstPass)
        RecordResult(id, status, "TGLO POST: Locked between %1.0f MHz and %1.0f MHz.", start / kDigital500MHz,
                     stop / kDigital500MHz);
    else
        RecordResult(id, status, "TGLO POST: Failed %d times between %1.0f MHz and %1.0f MHz.", failed,
                     start / kDigital500MHz, stop / kDigital500MHz);
    return status;
}

}  // namespace KVX500_API
