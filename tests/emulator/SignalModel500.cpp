#include "emulator/SignalModel500.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/scratch_cells.hpp"
#include "family500/hw/board500.hpp"

namespace kvx::emu {

namespace b = KVX500_API::board;
namespace scratch = KVX_API::scratch;

namespace {

constexpr double kSignalModel500NyquistHz = SignalModelBase::kSampleRate / 2.0;

bool bitOf500(std::uint16_t v, std::uint32_t n) { return ((v >> n) & 1u) != 0; }

std::size_t stepIndex500(double v)
{
    return static_cast<std::size_t>(std::clamp(std::floor(v), 0.0, 31.0));
}

}  // namespace

SignalModel500::Gains::Gains()
{
    // Small deviations of whole-dB steps, as a real gain stage shows them, so that the
    // measured step differences are not trivially 1 dB.
    for (std::size_t i = 0; i < 32; ++i) {
        ifVgaStep[i] = 0.05 * (static_cast<double>((i * 5) % 7) - 3.0);
        ifAttenStep[i] = 0.06 * (static_cast<double>((i * 3) % 5) - 2.0);
    }
}

SignalModel500::SignalModel500() = default;
SignalModel500::~SignalModel500() = default;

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

double SignalModel500::sourceAdcDbm() const
{
    std::lock_guard lock(m_);
    Line line {};
    return sourceLineLocked(line) ? line.adcDbm : -std::numeric_limits<double>::infinity();
}

double SignalModel500::ifVgaGainDb(const Gains& g, double settingDb)
{
    return settingDb + g.ifVgaStep[stepIndex500(settingDb + 11.0)];
}

double SignalModel500::ifAttenGainDb(const Gains& g, double settingDb)
{
    return -settingDb + g.ifAttenStep[stepIndex500(settingDb)];
}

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
    }
    return false;
}

double SignalModel500::setting(Stage s, double written) const
{
    return settingLocked(static_cast<int>(s), written);
}

bool SignalModel500::on(Stage s, bool written) const { return setting(s, written ? 1.0 : 0.0) != 0.0; }

double SignalModel500::stageDb(Stage s) const
{
    double v = 0.0;
    writtenSettingLocked(static_cast<int>(s), v);
    const auto it = stepFaults_.find({s, std::lround(setting(s, v) * 100.0)});
    return faultDb(static_cast<int>(s)) + (it == stepFaults_.end() ? 0.0 : it->second);
}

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

bool SignalModel500::inputConnectedLocked() const { return st_.inputSwitch; }

bool SignalModel500::sourceLineLocked(Line& line) const
{
    const auto source = static_cast<Source>(std::lround(setting(Stage::NormSource, static_cast<double>(st_.source))));
    if (source == Source::None)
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

void SignalModel500::sourceLinesLocked(std::vector<Line>& lines) const
{
    Line line {};
    if (sourceLineLocked(line))
        lines.push_back(line);
}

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
        break;
    case scratch::address(scratch::kRelayState):
        st_.atten10dB = value == 1;
        return;
    default:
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
    // Both sources run from the normalisation source's enable and select and the 10 MHz
    // enable; the 112 MHz select picks the upper one.
    if (nrmEnableLow_ && nrmSelect_ && norm10MHz_)
        st_.source = norm112MHz_ ? Source::CW112MHz : Source::CW10MHz;
    else
        st_.source = Source::None;
}

void SignalModel500::spiWord(std::uint16_t chipSelect, std::uint32_t word)
{
    std::lock_guard lock(m_);
    const std::uint32_t cs = chipSelect;
    if (cs == 1u << b::kRFAttenChipSelectBit) {
        st_.rfAttenDb = static_cast<double>(word & 0x7F) * 0.25;
    } else if (cs == 1u << b::kIFGainChipSelectBit) {
        st_.ifVgaDb = (40.0 - static_cast<double>(word & 0xFF)) * 0.5;
    } else if (cs == 1u << b::kIFAttenChipSelectBit) {
        // Inverted step count; boards from revision 3 step in 0.5 dB, earlier ones in 0.25 dB.
        const double step = st_.boardRevision >= 3 ? 0.5 : 0.25;
        st_.ifAttenDb = (255.0 - static_cast<double>(word & 0xFF)) * step;
    }
}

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
