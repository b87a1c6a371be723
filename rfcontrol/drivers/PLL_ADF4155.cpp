/*
 * Tunes the synthesizer by turning an output frequency into register words and sending them over
 * SPI. A tuning picks the VCO frequency, the phase detector (PFD) frequency and the divider N,
 * splits N into an integer and two fractions, stages registers 0 to 8 and sends them as one block.
 * The register image ties the parts together: setters change its staged side, while getters work
 * from its written side, so the frequency reported is computed back from register contents. With
 * OPT_USE_LO_OVERRIDES set, values from the override file can replace the reference, the dividers,
 * single fields and waits along the way.
 */
#include "rfcontrol/drivers/PLL_ADF4155.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/scratch_cells.hpp"
#include "rfcontrol/drivers/SynthMath.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

using namespace adf4155;

namespace {

constexpr double kTwo24 = 16777216.0;  // 2^24, the first fraction's modulus
constexpr std::int32_t kZQ = OverrideLOSettingsFile::kZQ;

// Places a value at its field's bits, so a register word is built as the OR of its fields and its
// own register number.
constexpr std::uint32_t put(Field f, std::uint32_t value) { return kFields[f].Field().Put(value); }

// Brings a double into range before the integer conversion, which would be undefined for a value
// that does not fit. The first test is written negated so that NaN, which fails every comparison,
// also ends up as lo.
std::uint32_t clampedU32(double v, double lo, double hi)
{
    if (!(v >= lo))
        v = lo;
    if (v > hi)
        v = hi;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

const std::map<double, PLL_ADF4155::Mod2Row>& PLL_ADF4155::Mod2Table()
{
    // Keys are reference frequencies in hertz, and each row satisfies reference in MHz = 112 *
    // first / (second * third): {40, 4, 16} gives 112 * 40 / 64 = 70. A new row has to keep this
    // relation, because ComputeMOD2 rebuilds the PFD frequency from it.
    static const std::map<double, Mod2Row> table = {
        {70e6, {40, 4, 16}},     {73.5e6, {42, 4, 16}}, {77e6, {44, 4, 16}},   {80e6, {40, 7, 8}},
        {80.5e6, {46, 4, 16}},   {84e6, {42, 7, 8}},    {88e6, {44, 7, 8}},    {92e6, {46, 7, 8}},
        {280e6 / 3, {40, 6, 8}}, {96e6, {48, 7, 8}},    {98e6, {42, 6, 8}},    {308e6 / 3, {44, 6, 8}},
        {322e6 / 3, {46, 6, 8}}, {112e6, {48, 6, 8}},   {117.6e6, {42, 5, 8}}, {123.2e6, {44, 5, 8}},
        {128.8e6, {46, 5, 8}},   {134.4e6, {48, 5, 8}}, {140e6, {40, 4, 8}},
    };
    return table;
}

PLL_ADF4155::PLL_ADF4155(ChipBus& bus, std::uint16_t chipSelect) : m_bus(bus), m_chipSelect(chipSelect)
{
    m_referenceFreq = kNominalReference;
    m_overrides.RegisterFields(static_cast<std::uint32_t>(kDevice), kFields);
}

PLL_ADF4155::~PLL_ADF4155() = default;

void PLL_ADF4155::Initialize(CalibrationBase* calibration)
{
    // The pointer has to be set before the first tuning below, which also forces all registers
    // out. The pause is queued after that tuning's block.
    m_calibration = calibration;
    m_vnaMode = false;
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered PLL_ADF4155::Initialize() - freq=%1.6f MHz, writeAllRegs=1)", 5620.0);
    SetLOFreq(5.62e9, true);
    m_bus.writeScratch(scratch::kPause, 5000);
}

void PLL_ADF4155::SetLOFreq(double freq, double cf, bool writeAllRegs)
{
    SetLOFreq(freq, cf, writeAllRegs, m_referenceFreq);
}

void PLL_ADF4155::SetLOFreq(double freq, bool writeAllRegs) { SetLOFreq(freq, 0.0, writeAllRegs, m_referenceFreq); }

void PLL_ADF4155::SetLOFreq(double freq) { SetLOFreq(freq, 0.0, false, m_referenceFreq); }

// Only stores the value: the chip is not retuned until the next SetLOFreq, while GetPFDFreq and
// GetLOFreq calculate with it at once.
void PLL_ADF4155::SetReferenceFreq(double hz)
{
    if (!std::isfinite(hz) || hz <= 0) {
        KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetReferenceFreq refused: %f Hz", hz);
        return;
    }
    m_referenceFreq = hz;
}

// Finds the second modulus for a PFD of ref / divider, where divider is the whole reference
// division (divide-by-two times R). An unlisted reference is logged and gets kDefaultMod2. The
// override lookups use m_lastFreq, so SetLOFreq has to set that before calling here.
double PLL_ADF4155::ComputeMOD2(double ref, std::int32_t divider, std::uint64_t freqOnGrid)
{
    const auto& table = Mod2Table();
    const Mod2Row* row = nullptr;
    // Keys such as 280e6 / 3 are not exact in a double, so the neighbours on both sides are tried
    // within 0.002 Hz instead of an exact find.
    const auto above = table.lower_bound(ref);
    if (above != table.end() && std::fabs(above->first - ref) <= 0.002)
        row = &above->second;
    else if (above != table.begin() && std::fabs(std::prev(above)->first - ref) <= 0.002)
        row = &std::prev(above)->second;
    double mod2 = kDefaultMod2;
    if (!row || divider <= 0) {
        KVX_LOG(LOG_ERROR,
                "PLL_ADF4155::ComputeMOD2() - No Mod2 value found for a Ref Freq of %1.6f MHz with divider of %d",
                ref / 1e6, divider);
    } else {
        // The PFD in MHz equals x / y. Euclid's loop leaves their greatest common divisor in x,
        // and the result is the numerator of the reduced fraction times kMod2Factor. For 112 MHz
        // and divider 2, x = 5376, y = 96 and the divisor is 96, so 96 * 56 / 96 = 56 before the
        // factor.
        double x = 112.0 * row->a;
        double y = static_cast<double>(divider) * row->c * row->b;
        const double yKept = y;
        while (std::fabs(y) > 1e-7) {
            const double r = std::fmod(x, y);
            x = y;
            y = r;
        }
        mod2 = yKept * (ref / 1e6 / divider) / x * kMod2Factor;
    }
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        // Read after the calculation so that the file wins; for an odd frequency, Mod2ForOddFreq
        // in turn wins over Mod2.
        std::uint32_t v = 0;
        if (m_overrides.GetValueOverride("Mod2", kZQ, kDevice, m_lastFreq / 1e6, &v))
            mod2 = v;
        // Odd in whole megahertz: on the 1 MHz grid a frequency in hertz is never odd.
        if ((freqOnGrid / 1000000u) % 2u == 1u &&
            m_overrides.GetValueOverride("Mod2ForOddFreq", kZQ, kDevice, m_lastFreq / 1e6, &v))
            mod2 = v;
    }
    return mod2;
}

// Plans and sends one tuning. The steps depend on their order: overrides settle the reference and
// R first, then come the VCO and N, and m_lastCf, m_outputPath and m_lastVco are stored only once
// N is known to fit.
void PLL_ADF4155::SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq)
{
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered PLL_ADF4155::SetLOFreq(freq=%1.6f MHz, writeAllRegs=%d)", freq / 1e6,
            writeAllRegs ? 1 : 0);
    // Values no clamp catches would reach integer conversions: the chip keeps its tuning.
    if (!std::isfinite(freq) || !std::isfinite(cf) || !std::isfinite(refFreq) || refFreq <= 0) {
        KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetLOFreq refused: freq %f Hz, cf %f Hz, reference %f Hz", freq, cf, refFreq);
        return;
    }
    m_referenceFreq = refFreq;
    std::uint32_t path = 0;
    std::uint32_t r = 1;
    std::uint32_t rDivByTwo = 1;
    std::uint32_t k = 0;
    bool pfdOverride = false;

    const bool useOverrides = LogOption(OPT_USE_LO_OVERRIDES);
    if (useOverrides) {
        // Rereads the file on the first tuning and whenever the frequency drops, so a rising
        // series of tunings runs on a single load.
        if (m_lastFreq == 0.0 || m_lastFreq > freq)
            m_overrides.Reload();
        std::uint32_t divider = 0, counter = 0;
        if (m_overrides.GetPFDOverride(kZQ, kDevice, freq / 1e6, &divider, &counter)) {
            if (counter == 0) {
                KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetLOFreq override RCounter 0 refused, R %d kept",
                        static_cast<int>(r));
            } else {
                // The divider only switches the divide-by-two on or off; any nonzero value means
                // on.
                rDivByTwo = divider > 0 ? 1 : 0;
                r = counter;
                pfdOverride = true;
            }
        }
        double ref = 0.0;
        if (m_overrides.GetRefFrequencyOverride(kZQ, kDevice, freq / 1e6, &ref)) {
            if (ref > 0.0)
                m_referenceFreq = ref;
            else
                KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetLOFreq override RefFrequency 0 refused, %1.6f MHz kept",
                        m_referenceFreq / 1e6);
        }
    }

    freq = std::clamp(freq, kMinFreq, kMaxFreq);
    // Kept so that a plan refused further down can put the last tuned frequency back.
    const double previousFreq = m_lastFreq;
    m_lastFreq = freq;
    // The grid value serves the VCO range choice and the odd-megahertz test only; the dividers are
    // computed from the unrounded frequency.
    const std::uint64_t fg = static_cast<std::uint64_t>(std::round(freq / kGrid) * kGrid);

    double vco = freq;
    // Above the VCO's range the VCO runs at half the output and path 1 is noted, which GetLOFreq
    // undoes by doubling. Otherwise the VCO is doubled k times until it reaches kVcoMin, and the
    // output divider of 2^k brings it back down.
    if (static_cast<double>(fg) > kVcoMax) {
        path = 1;
        vco = freq / 2.0;
    } else {
        while (vco < kVcoMin) {
            vco *= 2.0;
            ++k;
        }
    }

    // With a 112 MHz reference, divide-by-two on and R 1, the PFD is 56 MHz.
    const double refDiv = m_referenceFreq / (rDivByTwo ? 2.0 : 1.0);
    double pfd = refDiv / r;
    if (pfdOverride)
        KVX_LOG(LOG_ALL_BUT_ERROR, "LO 4155 pfd override: freq: %1.6f MHz, pfd: %1.6f MHz", freq / 1e6, pfd / 1e6);
    const std::int32_t refDivider = rDivByTwo ? 2 : 1;
    double mod2 = ComputeMOD2(m_referenceFreq, refDivider * static_cast<std::int32_t>(r), fg);

    // A VCO on a whole multiple of the PFD needs no fraction and is left alone; others are shifted
    // by the offset in hertz. The shift goes into N, and so also into what GetLOFreq reports.
    if (m_vcoOffset && std::fmod(vco, pfd) > 0.0001) {
        std::uint32_t offset = 0;
        if (useOverrides && m_overrides.GetValueOverride("FreqOffset", kZQ, kDevice, freq / 1e6, &offset))
            vco += offset;
        else
            vco += kVcoOffset;
    }

    const std::uint32_t prescaler = vco > kPrescalerThreshold ? 1 : 0;
    double n = vco / pfd;
    // The prescaler setting fixes the smallest usable N. Raising R lowers the PFD and so raises N:
    // a 6000 MHz VCO on a 112 MHz PFD gives N 53.6, below 75, and R 2 gives 107.1. The loop also
    // stops at the largest value the R field can hold.
    const double nMin = prescaler ? 75.0 : 23.0;
    constexpr std::uint32_t kMaxR = (1u << kFields[RCounter].width) - 1;
    const std::uint32_t firstR = r;
    while (n < nMin && r < kMaxR) {
        ++r;
        pfd = refDiv / r;
        n = vco / pfd;
    }
    // The second modulus depends on the total reference division, so a changed R makes the earlier
    // value stale.
    if (r != firstR)
        mod2 = ComputeMOD2(m_referenceFreq, refDivider * static_cast<std::int32_t>(r), fg);
    // The integer divider has 16 bits: a reference that leaves N outside them is no plan.
    if (!(n >= 1.0 && n < 65536.0)) {
        KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetLOFreq no plan for %1.6f MHz with reference %1.6f MHz (N %f)", freq / 1e6,
                m_referenceFreq / 1e6, n);
        m_lastFreq = previousFreq;
        return;
    }
    m_lastCf = cf;
    m_outputPath = path;
    m_lastVco = vco;

    // N is split in two stages. For a 5620 MHz VCO and a 56 MHz PFD, N is 100.357: the integer is
    // 100, and 0.357 * 2^24 = 5991862.857 gives a first fraction of 5991862. The remaining 0.857
    // goes to the second fraction.
    const std::uint32_t intValue = static_cast<std::uint32_t>(n);
    std::uint32_t frac1 = static_cast<std::uint32_t>((n - intValue) * kTwo24);
    if (useOverrides) {
        std::uint32_t v = 0;
        if (m_overrides.GetValueOverride("Frac1", kZQ, kDevice, freq / 1e6, &v))
            frac1 = v;
    }
    constexpr double kFieldMax14 = (1u << 14) - 1;
    const std::uint32_t mod2Field = clampedU32(mod2, 0.0, kFieldMax14);
    // Scales what the first fraction cut off: 0.857 * 56 gives 48. An overridden Frac1 can make
    // the remainder negative or large, so the result is clamped to 14 bits.
    const std::uint32_t frac2 =
        clampedU32(std::round(mod2 / kMod2Factor * ((n - intValue) * kTwo24 - frac1)), 0.0, kFieldMax14);
    KVX_LOG(LOG_ADF4155_DETAIL, "PLL_ADF4155::SetLOFreq, %.1f, %.1f, %.3f, %.3f, %.15f, %.1f, %.1f, %.1f, %.6f", cf,
            freq, vco, m_referenceFreq, pfd, mod2, static_cast<double>(frac1), static_cast<double>(frac2), n);
    // Falls as N grows: 5.64 / 100.357 / 0.00375 is 14.99, rounded up to 15. The upper clamp
    // applies for N below about 5.9.
    const std::uint32_t bleed = clampedU32(std::ceil(5.64 / n / 0.00375), 0.0, 255.0);

    // Each word is staged whole, with its register number in the low bits, so field changes from
    // earlier calls, such as SetCPThreeState, do not survive a tuning.
    SetRegister(0, 0 | put(Int, intValue) | put(Prescaler, prescaler));
    SetRegister(1, 1 | put(Frac1, frac1));
    SetRegister(2, 2 | put(Mod2, mod2Field));
    SetRegister(3, 3 | put(Frac2, frac2));
    SetRegister(4,
                4 | put(RDivByTwo, rDivByTwo) | put(RCounter, r) | put(CPCurrent, rDivByTwo ? prescaler + 1 : 0) |
                    put(PDPolarity, 1) | put(MuxLogicLevel, 1) | put(DoubleBuffer, 1) | put(MuxOut, 6));
    SetRegister(5, 5 | put(PulseBleed, 1));
    SetRegister(6, 6 | put(BleedCurrent, bleed) | put(DividerSelect, k));
    SetRegister(7, 7 | put(LDCycleCount, m_bus.trackingGeneratorEnabled() ? 3 : 0));
    SetRegister(8, 8 | put(Dither1, 1) | put(Phase, 0xEA5FE1));

    // One block: registers 8 to 4 when they changed, 3 to 0 always.
    m_image.BeginBlock();
    if (useOverrides) {
        // Runs after the registers are staged, so that file values replace the planned ones, and
        // before the block is filled, so that they are sent with it.
        const auto lines = static_cast<std::int32_t>(m_overrides.Lines().size());
        for (std::int32_t i = 0; i < lines; ++i) {
            std::uint8_t field = 0;
            std::uint32_t value = 0;
            if (!m_overrides.ApplyFieldOverride(kZQ, i, kDevice, freq / 1e6, &field, &value))
                continue;
            // R 0 would leave the phase detector without a reference.
            if (field == RCounter && value == 0) {
                KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetLOFreq override RCounter 0 refused");
                continue;
            }
            SetField(field, value);
        }
    }
    // Register 0 goes last because the chip takes over its double-buffered settings, R among them,
    // on that write.
    m_image.WriteDescending(8, 0, writeAllRegs, 3, [this](std::uint8_t reg) { BulkWriteRegister(reg); });
    BulkWriteFlush();
    if (useOverrides) {
        std::uint16_t wait = 0;
        if (m_overrides.GetValueOverride("BusyWait", kZQ, kDevice, freq / 1e6, &wait) && wait != 0)
            m_bus.writeScratch(scratch::kPause, wait);
    }
}

// Reverses the reference division of SetLOFreq using the register contents, so a staged but unsent
// R does not count.
double PLL_ADF4155::GetPFDFreq()
{
    const std::uint32_t rCounter = GetField(4, kFields[RCounter].width, kFields[RCounter].start);
    if (rCounter == 0)
        return 0.0;  // nothing programmed yet
    return m_referenceFreq / (GetField(4, 1, kFields[RDivByTwo].start) ? 2.0 : 1.0) / rCounter;
}

// Rebuilds N from the registers, multiplies by the PFD and undoes the doubling or the 2^k
// division, rounding to whole hertz. With overrides on, a reference from the file is also stored
// in m_referenceFreq, so this getter can change state.
double PLL_ADF4155::GetLOFreq()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        double ref = 0.0;
        if (m_overrides.GetRefFrequencyOverride(kZQ, kDevice, m_lastFreq / 1e6, &ref) && ref > 0.0)
            m_referenceFreq = ref;
    }
    const double pfd = GetPFDFreq();
    const double intValue = GetField(0, kFields[Int].width, kFields[Int].start);
    const double frac1 = GetField(1, kFields[Frac1].width, kFields[Frac1].start);
    const double mod2 = GetField(2, kFields[Mod2].width, kFields[Mod2].start);
    const double frac2 = GetField(3, kFields[Frac2].width, kFields[Frac2].start);
    // A second modulus of 0 (an override) means no second fraction.
    const double fraction = frac1 + (mod2 != 0.0 ? frac2 / mod2 : 0.0);
    const double vco = (intValue + fraction / kTwo24) * pfd;
    if (m_outputPath == 1)
        return std::round(2.0 * vco);
    const std::uint32_t k = GetField(6, kFields[DividerSelect].width, kFields[DividerSelect].start);
    return std::round(vco / static_cast<double>(1u << k));
}

// Works on the cf of the last accepted tuning, which is 0 after the overloads that take none; a
// result of 0 also stands for no PFD programmed.
double PLL_ADF4155::GetNearestIntegerFreq()
{
    const double p = GetPFDFreq();
    if (!(p > 0.0))
        return 0.0;
    return DistanceToNearestMultiple(m_lastCf, p);
}

void PLL_ADF4155::SetCPThreeState(bool threeState)
{
    // Staging alone does not reach the chip, so register 4 is sent at once, along with anything
    // else staged in it.
    SetField(CPThreeState, threeState ? 1 : 0);
    WriteRegister(4);
}

std::uint32_t PLL_ADF4155::LockWait()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        std::uint16_t v = 0;
        if (m_overrides.GetValueOverride("LockWait", kZQ, kDevice, m_lastFreq / 1e6, &v))
            return v;
    }
    return kLockWait;
}

// Takes an int so that a negative number is caught before the conversion to an unsigned index.
// Unlike validReg, which logs and lets the caller give up, this throws.
std::size_t PLL_ADF4155::checked(int reg)
{
    if (reg < 0 || !decltype(m_image)::InRange(static_cast<std::size_t>(reg)))
        throw std::out_of_range("PLL_ADF4155: no register " + std::to_string(reg));
    return static_cast<std::size_t>(reg);
}

bool PLL_ADF4155::validReg(std::uint8_t reg, const char* what) const
{
    if (reg < kRegisterCount)
        return true;
    KVX_LOG(LOG_ERROR, "PLL_ADF4155::%s register %d refused: the chip has registers 0 to %d", what, reg,
            kRegisterCount - 1);
    return false;
}

// Sends one staged word directly, outside the block, and then marks it as written so that the
// getters see it.
void PLL_ADF4155::WriteRegister(std::uint8_t reg)
{
    if (!validReg(reg, "WriteRegister"))
        return;
    KVX_LOG(LOG_LO_DETAIL, "Write ADF4155 reg %d, 0x%08x", reg, m_image.Staged(reg));
    m_bus.spiWord(m_chipSelect, m_image.Staged(reg));
    m_image.MarkWritten(reg);
}

// Only queues the register; nothing goes out until BulkWriteFlush sends the block.
void PLL_ADF4155::BulkWriteRegister(std::uint8_t reg)
{
    if (!validReg(reg, "BulkWriteRegister"))
        return;
    KVX_LOG(LOG_LO_DETAIL, "BulkWrite ADF4155 reg %d, 0x%08x", reg, m_image.Staged(reg));
    m_image.AddToBlock(reg);
}

void PLL_ADF4155::BulkWriteFlush() { m_bus.spiBlock(kChipId, m_chipSelect, m_image.Block()); }

void PLL_ADF4155::SetRegister(std::uint8_t reg, std::uint32_t value)
{
    if (validReg(reg, "SetRegister"))
        m_image.Stage(reg, value);
}

std::uint32_t PLL_ADF4155::ReadRegister(std::uint8_t reg)
{
    if (!validReg(reg, "ReadRegister"))
        return 0;
    // With hardware readback the written copy is refreshed first; without it the answer is what
    // the driver last recorded.
    if (m_bus.hardwareReadback()) {
        m_image.SetWritten(reg, m_bus.spiShadow(m_chipSelect, reg));
        KVX_LOG(LOG_LO_DETAIL, "Read shadow ADF4155 reg %d, 0x%08x", reg, m_image.Written(reg));
    } else {
        KVX_LOG(LOG_LO_DETAIL, "Read cached ADF4155 reg %d, 0x%08x", reg, m_image.Written(reg));
    }
    return m_image.Written(reg);
}

// Changes the staged image only; the value reaches the chip with a later WriteRegister or block
// write.
void PLL_ADF4155::SetField(std::uint8_t fieldIndex, std::uint32_t value)
{
    if (fieldIndex >= kFieldCount) {
        KVX_LOG(LOG_ERROR, "PLL_ADF4155::SetField field %d refused: the table has %d fields", fieldIndex,
                static_cast<int>(kFieldCount));
        return;
    }
    const FieldDescriptor& d = kFields[fieldIndex];
    m_image.StageField(d.reg, d.Field(), value);
}

// Reads the written side, so a value just set with SetField does not show until it is sent.
std::uint32_t PLL_ADF4155::GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start)
{
    if (!validReg(reg, "GetField"))
        return 0;
    if (m_bus.hardwareReadback())
        m_image.SetWritten(reg, m_bus.spiShadow(m_chipSelect, reg));
    // A start of 32 or more lies outside the 32-bit word, and shifting by that much would be
    // undefined.
    if (start >= 32 || width == 0)
        return 0;
    return ChipField {start, width}.Get(m_image.Written(reg));
}

}  // namespace KVX_API
