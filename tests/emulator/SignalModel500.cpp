/*
 * Follows the host's register writes and SPI words to keep a front-end state, and computes from it
 * the path gain and the calibration signals as they arrive at the ADC. CW sources become single
 * lines through sourceLineLocked(); the PRBS sources become one period of a complex envelope plus
 * a carrier offset through modulatedSourceLocked(), which sums the phasors from prbsLineLocked().
 * Settings pass through setting(), so faults and stuck stages act on both kinds of signal. The
 * public methods take m_, and the Locked methods and small helpers expect it held.
 */
#include "emulator/SignalModel500.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <numbers>

#include "common/scratch_cells.hpp"
#include "family500/hw/board500.hpp"
#include "numa/FFT.hpp"

namespace kvx::emu {

namespace b = KVX500_API::board;
namespace scratch = KVX_API::scratch;

namespace {

constexpr double kSignalModel500NyquistHz = SignalModelBase::kSampleRate / 2.0;

bool bitOf500(std::uint16_t v, std::uint32_t n) { return ((v >> n) & 1u) != 0; }

// Picks one of the 32 step deviations: 12.75 uses entry 12, and settings outside 0 to 31 use the
// nearest end.
std::size_t stepIndex500(double v)
{
    return static_cast<std::size_t>(std::clamp(std::floor(v), 0.0, 31.0));
}

// Samples per chip of each sequence at the ADC rate.
std::size_t prbs500SamplesPerChip(bool hiRes)
{
    // Rounded to a whole number, so that a full sequence fills an integer number of samples, as
    // the transform in modulatedSourceLocked() needs.
    return static_cast<std::size_t>(std::lround(SignalModelBase::kSampleRate /
                                                (hiRes ? SignalModel500::kPRBSHiResClockHz : SignalModel500::kPRBSClockHz)));
}

}  // namespace

SignalModel500::Gains::Gains()
{
    // Small deviations of whole-dB steps, as a real gain stage shows them, so that the
    // measured step differences are not trivially 1 dB.
    for (std::size_t i = 0; i < 32; ++i) {
        // The remainder runs from 0 to 6, so the deviation stays within 0.15 dB; step 1 gives 0.05
        // x (5 - 3) = 0.10 dB. The attenuator's deviations stay within 0.12 dB in the same way.
        ifVgaStep[i] = 0.05 * (static_cast<double>((i * 5) % 7) - 3.0);
        ifAttenStep[i] = 0.06 * (static_cast<double>((i * 3) % 5) - 2.0);
    }
}

SignalModel500::SignalModel500() = default;
SignalModel500::~SignalModel500() = default;

// Nothing has to be invalidated: the stored PRBS envelope is keyed by the resulting gain and
// level, so a change that matters shows up in the key.
void SignalModel500::setGains(const Gains& g)
{
    std::lock_guard lock(m_);
    gains_ = g;
}

void SignalModel500::setSources(const Sources& s)
{
    std::lock_guard lock(m_);
    sources_ = s;
}

void SignalModel500::setFault(Stage stage, double offsetDb)
{
    std::lock_guard lock(m_);
    setFaultLocked(static_cast<int>(stage), offsetDb);
}

// The offset applies only while the stage sits at this setting. Settings are compared in
// hundredths of a dB, 10.25 dB as 1025, so that rounding noise in a double cannot miss the entry.
void SignalModel500::setStepFault(Stage stage, double settingDb, double offsetDb)
{
    std::lock_guard lock(m_);
    stepFaults_[{stage, std::lround(settingDb * 100.0)}] = offsetDb;
}

void SignalModel500::setStuck(Stage stage)
{
    std::lock_guard lock(m_);
    stickLocked(static_cast<int>(stage));
}

// Reports the bits in the next frames status words; UINT64_MAX reports them without end, and zero
// bits cancel the script.
void SignalModel500::setUnlockBits(std::uint16_t bits, std::uint64_t frames)
{
    std::lock_guard lock(m_);
    unlockBits_ = bits;
    unlockFrames_ = bits != 0 ? frames : 0;
}

SignalModel500::State SignalModel500::state() const
{
    std::lock_guard lock(m_);
    return st_;
}

SignalModel500::Gains SignalModel500::gains() const
{
    std::lock_guard lock(m_);
    return gains_;
}

SignalModel500::Sources SignalModel500::sources() const
{
    std::lock_guard lock(m_);
    return sources_;
}

double SignalModel500::pathGainDb(double adcHz) const
{
    std::lock_guard lock(m_);
    return pathGainLocked(adcHz);
}

// Covers the CW sources only; minus infinity means that none is on or that its line falls outside
// the ADC band.
double SignalModel500::sourceAdcDbm() const
{
    std::lock_guard lock(m_);
    Line line {};
    return sourceLineLocked(line) ? line.adcDbm : -std::numeric_limits<double>::infinity();
}

// Shifts the setting by 11 so that -11 dB to +20 dB covers entries 0 to 31.
double SignalModel500::ifVgaGainDb(const Gains& g, double settingDb)
{
    return settingDb + g.ifVgaStep[stepIndex500(settingDb + 11.0)];
}

// The setting is a positive attenuation, so it is negated; the quarter- and half-dB settings
// within one dB share a deviation.
double SignalModel500::ifAttenGainDb(const Gains& g, double settingDb)
{
    return -settingDb + g.ifAttenStep[stepIndex500(settingDb)];
}

// Gives every switchable setting as a number, switches as 1 or 0 and the source as its enum value,
// so that they can all be handled alike. False means that the stage has no setting.
bool SignalModel500::writtenSettingLocked(int stage, double& value) const
{
    switch (static_cast<Stage>(stage)) {
    case Stage::Preamp:
        value = st_.preamp ? 1.0 : 0.0;
        return true;
    case Stage::Atten20dB:
        value = st_.atten20dB ? 1.0 : 0.0;
        return true;
    case Stage::Atten10dB:
        value = st_.atten10dB ? 1.0 : 0.0;
        return true;
    case Stage::RFAtten:
        value = st_.rfAttenDb;
        return true;
    case Stage::IFAtten:
        value = st_.ifAttenDb;
        return true;
    case Stage::IFVGA:
        value = st_.ifVgaDb;
        return true;
    case Stage::NormSource:
        value = static_cast<double>(st_.source);
        return true;
    case Stage::PRBSSource:
        return false;
    }
    return false;
}

double SignalModel500::setting(Stage s, double written) const
{
    return settingLocked(static_cast<int>(s), written);
}

// Uses the same 1 and 0 as writtenSettingLocked(), so the two must change together.
bool SignalModel500::on(Stage s, bool written) const { return setting(s, written ? 1.0 : 0.0) != 0.0; }

// Adds the stage's general fault to the one scripted for the setting now in effect. A stage
// without a setting is looked up at 0.
double SignalModel500::stageDb(Stage s) const
{
    double v = 0.0;
    writtenSettingLocked(static_cast<int>(s), v);
    const auto it = stepFaults_.find({s, std::lround(setting(s, v) * 100.0)});
    return faultDb(static_cast<int>(s)) + (it == stepFaults_.end() ? 0.0 : it->second);
}

// The frequency is ignored because the gain is flat in this model; the IF response set by
// setIFResponse() is applied per line in prbsLineLocked(). Switched stages add their gain and
// faults only while they are on.
double SignalModel500::pathGainLocked(double) const
{
    double g = st_.lfPath ? gains_.lfPath : gains_.rfPath;
    if (on(Stage::Preamp, st_.preamp))
        g += gains_.preamp + stageDb(Stage::Preamp);
    if (on(Stage::Atten20dB, st_.atten20dB))
        g += gains_.atten20dB + stageDb(Stage::Atten20dB);
    if (on(Stage::Atten10dB, st_.atten10dB))
        g += gains_.atten10dB + stageDb(Stage::Atten10dB);
    g += -setting(Stage::RFAtten, st_.rfAttenDb) + stageDb(Stage::RFAtten);
    if (!st_.lfPath) {
        // The LF path bypasses the IF chain.
        g += ifAttenGainDb(gains_, setting(Stage::IFAtten, st_.ifAttenDb)) + stageDb(Stage::IFAtten);
        g += ifVgaGainDb(gains_, setting(Stage::IFVGA, st_.ifVgaDb)) + stageDb(Stage::IFVGA);
    }
    return g;
}

// ---- PRBS calibration source ------------------------------------------------------------------

std::vector<double> SignalModel500::prbsChips(bool hiRes)
{
    // Maximal-length shift registers: x^11 + x^9 + 1 and x^14 + x^13 + x^12 + x^2 + 1.
    const std::size_t n = hiRes ? kPRBSHiResChips : kPRBSChips;
    std::vector<double> chips(n);
    // Any non-zero start works, but from zero the feedback would stay zero for good.
    std::uint32_t reg = 1;
    for (double& c : chips) {
        c = (reg & 1u) ? 1.0 : -1.0;
        if (hiRes) {
            // Each tap is one below its exponent, since bit 0 is the first stage: exponents 14,
            // 13, 12 and 2 become shifts of 13, 12, 11 and 1.
            const std::uint32_t bit = ((reg >> 13) ^ (reg >> 12) ^ (reg >> 11) ^ (reg >> 1)) & 1u;
            reg = ((reg << 1) | bit) & 0x3FFFu;
        } else {
            const std::uint32_t bit = ((reg >> 10) ^ (reg >> 8)) & 1u;
            reg = ((reg << 1) | bit) & 0x7FFu;
        }
    }
    return chips;
}

void SignalModel500::setIFResponse(std::vector<double> taps)
{
    std::lock_guard lock(m_);
    ifTaps_ = std::move(taps);
    // The envelope's key holds this count instead of the taps, so without the increment a stored
    // envelope would outlive the old response.
    ++tapsVersion_;
}

std::complex<double> SignalModel500::prbsLine(long n) const
{
    std::lock_guard lock(m_);
    return prbsLineLocked(n, pathGainLocked(0.0));
}

// Returns the complex amplitude of harmonic n of the sequence as the ADC sees it, with the path
// gain passed in so that a loop over many lines computes it once. The result is zero when no PRBS
// runs, for n below 1, and for lines at or below 0 Hz or at or above Nyquist.
std::complex<double> SignalModel500::prbsLineLocked(long n, double gainDb) const
{
    const auto source = static_cast<Source>(std::lround(setting(Stage::NormSource, static_cast<double>(st_.source))));
    if ((source != Source::PRBS && source != Source::PRBSHiRes) || n <= 0)
        return {};
    const bool hiRes = source == Source::PRBSHiRes;
    const std::size_t chips = hiRes ? kPRBSHiResChips : kPRBSChips;
    const double clock = hiRes ? kPRBSHiResClockHz : kPRBSClockHz;
    const double rfHz = static_cast<double>(n) * clock / static_cast<double>(chips);
    const double adcHz = st_.lfPath ? rfHz : kDigitalIFHz + (rfHz - prbsTunedHzLocked());
    if (adcHz <= 0.0 || adcHz >= kSignalModel500NyquistHz)
        return {};
    std::vector<std::complex<double>>& spectrum = prbsSpectrum_[hiRes ? 1 : 0];
    // Computed once per sequence and kept, as the chips depend on nothing that can be set. This
    // fills a member from a const method, so it relies on m_ being held.
    if (spectrum.empty()) {
        const std::vector<double> c = prbsChips(hiRes);
        const std::vector<std::complex<double>> in(c.begin(), c.end());
        spectrum.resize(chips);
        Numa::FFT::Transform(spectrum.data(), in.data(), chips, false);
    }
    // Chips +-a of the stream's power; each chip holds for its whole duration, which
    // shapes the comb by sinc(n / chips) and delays it by half a chip.
    const double a = dbToAmplitude(sources_.prbsDbm + faultDb(static_cast<int>(Stage::PRBSSource))) / std::sqrt(2.0);
    const double x = static_cast<double>(n) / static_cast<double>(chips);
    // x is above zero because n is at least 1, so there is no division by zero. At half the chip
    // clock the factor is 0.637, about -3.9 dB.
    const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    // Without taps the response is 1; with taps the sum starts from 0 and becomes their frequency
    // response at the line's ADC frequency.
    std::complex<double> h = ifTaps_.empty() ? 1.0 : 0.0;
    for (std::size_t k = 0; k < ifTaps_.size(); ++k)
        h += ifTaps_[k] * std::polar(1.0, -2.0 * std::numbers::pi * adcHz * static_cast<double>(k) / kSampleRate);
    // A cosine's phasor is twice the line's two-sided Fourier coefficient.
    return 2.0 * a / static_cast<double>(chips) * spectrum[static_cast<std::size_t>(n) % chips] * sinc *
        std::polar(std::pow(10.0, gainDb / 20.0), -std::numbers::pi * x) * h;
}

double SignalModel500::prbsTunedHzLocked() const
{
    // The first LO converts to the first IF of either RF path; the one that lands near the
    // hardware frequency is in use (a stale LO, or a converter band, lands nowhere near).
    constexpr double kNear = 1e6;
    for (double if1 : {b::kPrimaryIF1Hz, b::kSecondaryIF1Hz}) {
        const double tuned = std::fabs(st_.lo1Hz - if1);
        // The difference is taken without sign, so an LO on either side of the IF is accepted. If
        // neither IF fits within 1 MHz, the programmed centre frequency is used.
        if (st_.lo1Hz > 0.0 && std::fabs(tuned - st_.centerFreqHz) < kNear)
            return tuned;
    }
    return st_.centerFreqHz;
}

// Returns one period of the envelope, and in carrierHz the frequency by which it has to be turned;
// null means that no PRBS source is selected. The pointer refers to a member that the next rebuild
// overwrites.
const std::vector<std::complex<double>>* SignalModel500::modulatedSourceLocked(double& carrierHz)
{
    const auto source = static_cast<Source>(std::lround(setting(Stage::NormSource, static_cast<double>(st_.source))));
    if (source != Source::PRBS && source != Source::PRBSHiRes)
        return nullptr;
    // The key has to hold everything the lines depend on. An input added to prbsLineLocked() but
    // not here would leave an old envelope in use.
    PRBSKey key;
    key.hiRes = source == Source::PRBSHiRes;
    key.lfPath = st_.lfPath;
    key.centreHz = prbsTunedHzLocked();
    key.gainDb = pathGainLocked(0.0);
    key.levelDbm = sources_.prbsDbm + faultDb(static_cast<int>(Stage::PRBSSource));
    key.tapsVersion = tapsVersion_;
    const double offsetHz = st_.lfPath ? 0.0 : kDigitalIFHz - key.centreHz;
    // Set before the cache check, so that the caller gets it with a reused envelope too.
    carrierHz = offsetHz;
    if (prbsValid_ && key == prbsKey_)
        return &prbsEnvelope_;
    // Line n lies at n * spacing + offset in the ADC stream, and the spacing is the sample
    // rate over one period: one period of the lines at n * spacing, turned by the offset.
    const std::size_t chips = key.hiRes ? kPRBSHiResChips : kPRBSChips;
    const std::size_t period = chips * prbs500SamplesPerChip(key.hiRes);
    const double spacing = kSampleRate / static_cast<double>(period);
    std::vector<std::complex<double>> bins(period);
    // The first line strictly above 0 Hz: if -offsetHz / spacing is 5.3 or exactly 5, n starts at
    // 6. It is never below 1, which leaves out the DC term.
    const long first = std::max(1L, static_cast<long>(std::floor(-offsetHz / spacing)) + 1);
    // Rounding up may include a line at or beyond Nyquist; prbsLineLocked() returns zero for it.
    const long last = static_cast<long>(std::ceil((kSignalModel500NyquistHz - offsetHz) / spacing));
    // High line numbers wrap into the period because the carrier offset restores their true
    // frequency. The band is only half a period wide, so two lines inside it cannot meet in one
    // bin.
    for (long n = first; n <= last; ++n)
        bins[static_cast<std::size_t>(n) % period] += prbsLineLocked(n, key.gainDb);
    // The unscaled inverse transform: the sum of the lines.
    prbsEnvelope_.assign(period, {});
    Numa::FFT::Transform(prbsEnvelope_.data(), bins.data(), period, true);
    prbsKey_ = key;
    prbsValid_ = true;
    return &prbsEnvelope_;
}

bool SignalModel500::inputConnectedLocked() const { return st_.inputSwitch; }

// Fills line and returns true only for a CW source whose frequency lands strictly between 0 Hz and
// Nyquist; otherwise line is untouched.
bool SignalModel500::sourceLineLocked(Line& line) const
{
    const auto source = static_cast<Source>(std::lround(setting(Stage::NormSource, static_cast<double>(st_.source))));
    if (source != Source::CW10MHz && source != Source::CW112MHz)
        return false;
    const bool cw10 = source == Source::CW10MHz;
    const double rfHz = cw10 ? kCW10MHzHz : kCW112MHzHz;
    // The LF path samples the input directly; the RF path converts the tuned frequency to
    // the digital IF.
    const double adcHz = st_.lfPath ? rfHz : kDigitalIFHz + (rfHz - st_.centerFreqHz);
    if (adcHz <= 0.0 || adcHz >= kSignalModel500NyquistHz)
        return false;
    line.adcHz = adcHz;
    line.adcDbm = (cw10 ? sources_.cw10MHzDbm : sources_.cw112MHzDbm) + pathGainLocked(adcHz) +
        faultDb(static_cast<int>(Stage::NormSource));
    return true;
}

// Appends to the list without clearing it.
void SignalModel500::sourceLinesLocked(std::vector<Line>& lines) const
{
    Line line {};
    if (sourceLineLocked(line))
        lines.push_back(line);
}

// Mirrors the registers that matter to the path and ignores the rest. Only the front-end and
// normalisation registers leave the switch with break, because the source selection below combines
// bits from both.
void SignalModel500::registerWritten(std::uint32_t address, std::uint16_t value)
{
    std::lock_guard lock(m_);
    switch (address) {
    case b::kBoardIdReg:
        st_.boardRevision = (value >> b::kPCBRevisionStart) & ((1u << b::kPCBRevisionWidth) - 1u);
        return;
    case b::kFrontEndReg:
        st_.preamp = bitOf500(value, b::kPreampSelectBit) && bitOf500(value, b::kPreampEnableBit);
        st_.atten20dB = bitOf500(value, b::kAtten20dBSelectBit);
        // This enable is active low, so a cleared bit means that the source is on.
        nrmEnableLow_ = !bitOf500(value, b::kNrmSourceEnableBit);
        nrmSelect_ = bitOf500(value, b::kNrmSourceSelectBit);
        break;
    case b::kLFPathReg:
        st_.lfPath = bitOf500(value, b::kLFPathEnableBit);
        return;
    case b::kBandSwitchReg:
        st_.inputSwitch = bitOf500(value, b::kInputSwitchSelectBit);
        return;
    case b::kNormControlReg:
        norm10MHz_ = bitOf500(value, b::kNorm10MHzEnableBit);
        norm112MHz_ = bitOf500(value, b::kNorm125MHzSelectBit);
        prbsEnable_ = bitOf500(value, b::kPRBSEnableBit);
        prbsHiRes_ = bitOf500(value, b::kPRBSHiResEnableBit);
        prbsOutputDisable_ = bitOf500(value, b::kPRBSOutputDisableBit);
        prbsReset_ = bitOf500(value, b::kNormPRBSResetBit);
        break;
    case scratch::address(scratch::kRelayState):
        st_.atten10dB = value == 1;
        return;
    default:
        // Each cell write reassembles the whole double from its four 16-bit cells, so in the
        // middle of an update the value mixes old and new words and is meaningful only after the
        // last one.
        if (address >= scratch::address(scratch::kLoFreq) && address < scratch::address(scratch::kLoFreq + 4)) {
            lo1Cells_[address - scratch::address(scratch::kLoFreq)] = value;
            std::uint64_t bits = 0;
            for (unsigned i = 0; i < 4; ++i)
                bits |= static_cast<std::uint64_t>(lo1Cells_[i]) << (16 * i);
            std::memcpy(&st_.lo1Hz, &bits, sizeof bits);
            return;
        }
        if (address >= scratch::address(scratch::kCenterFreq) && address < scratch::address(scratch::kCenterFreq + 4)) {
            // A double in four cells, low word first.
            centerCells_[address - scratch::address(scratch::kCenterFreq)] = value;
            std::uint64_t bits = 0;
            for (unsigned i = 0; i < 4; ++i)
                bits |= static_cast<std::uint64_t>(centerCells_[i]) << (16 * i);
            std::memcpy(&st_.centerFreqHz, &bits, sizeof bits);
        }
        return;
    }
    // The running PRBS takes the path; otherwise both CW sources run from the normalisation
    // source's enable and select and the 10 MHz enable; the 112 MHz select picks the upper one.
    st_.prbsToInput = prbsEnable_ && !prbsReset_ && !prbsOutputDisable_;
    // A PRBS held in reset counts as off and lets a CW source be chosen. Disabling its output
    // clears only prbsToInput and leaves the PRBS as the source.
    if (prbsEnable_ && !prbsReset_)
        st_.source = prbsHiRes_ ? Source::PRBSHiRes : Source::PRBS;
    else if (nrmEnableLow_ && nrmSelect_ && norm10MHz_)
        st_.source = norm112MHz_ ? Source::CW112MHz : Source::CW10MHz;
    else
        st_.source = Source::None;
}

void SignalModel500::spiWord(std::uint16_t chipSelect, std::uint32_t word)
{
    std::lock_guard lock(m_);
    const std::uint32_t cs = chipSelect;
    if (cs == 1u << b::kRFAttenChipSelectBit) {
        // Seven bits in quarter-dB steps, 0 to 31.75 dB: code 40 is 10 dB.
        st_.rfAttenDb = static_cast<double>(word & 0x7F) * 0.25;
    } else if (cs == 1u << b::kIFGainChipSelectBit) {
        // Code 40 is 0 dB, code 0 is +20 dB and code 62 is -11 dB, the two ends of the step table
        // in ifVgaGainDb().
        st_.ifVgaDb = (40.0 - static_cast<double>(word & 0xFF)) * 0.5;
    } else if (cs == 1u << b::kIFAttenChipSelectBit) {
        // Inverted step count; boards from revision 3 step in 0.5 dB, earlier ones in 0.25 dB.
        const double step = st_.boardRevision >= 3 ? 0.5 : 0.25;
        // 0xFF is 0 dB; 0xEB is 20 steps, 10 dB at 0.5 dB per step or 5 dB at 0.25 dB. The step is
        // chosen when the word arrives, so the board revision has to be written first.
        st_.ifAttenDb = (255.0 - static_cast<double>(word & 0xFF)) * step;
    }
}

// Each call uses up one scripted unlock frame, so it should be called once per frame. Bit 0
// reports the overrange.
std::uint16_t SignalModel500::frameStatus(bool overrange)
{
    std::lock_guard lock(m_);
    std::uint16_t status = overrange ? 0x0001 : 0;
    if (unlockFrames_ > 0) {
        status |= unlockBits_;
        if (unlockFrames_ != UINT64_MAX)
            --unlockFrames_;
    }
    return status;
}

}  // namespace kvx::emu
