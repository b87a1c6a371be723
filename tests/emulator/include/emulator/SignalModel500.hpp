#pragma once
// The 500/600 family's analogue front end as the emulated instrument sees it: the samples
// of the data endpoint follow the front-end state decoded from the host's writes through
// the family's register layout (front-end, LF-path, band-switch and normalisation-control
// registers; the step attenuator, IF attenuator and IF VGA by their SPI words; the
// converter's 10 dB relay and the tuned centre frequency by their scratch-pad cells).
//
// Signals: an input tone (while the input switch is in) and the internal CW sources that
// the normalisation-source switches put on the path: 10 MHz (seen at 10 MHz on the LF path)
// and 112 MHz (seen at the 28 MHz IF of the RF path when tuned there). Both pass one table
// of nominal gains; its defaults put a healthy instrument inside the family's default
// self-test limits and leave the alignment's gain-stage sweeps below full scale.
//
// The PRBS calibration source (normalisation-source modes 3 to 5): a 2047-chip m-sequence
// clocked at 112 MHz or, in high resolution, a 16383-chip one at 56 MHz, whose comb of
// lines at clock / length passes the path gains and a configurable IF response (an FIR at
// the ADC rate, flat by default) and reaches the ADC like the CW sources: line frequency
// minus tuned centre plus the digital IF, within the first Nyquist zone. Its lines sit
// where the first LO puts them: the tuned centre is the LO's distance from the first IF
// (the hardware frequency the host wrote only when the LO is unknown or far from it).
//
// Every frame's footer status word carries the overrange bit (bit 0) when a sample of the
// frame lay beyond full scale, and the unlock bits a test scripts.
//
// Typical use:
//   auto model = std::make_shared<kvx::emu::SignalModel500>();
//   emu.instrument().setSignalModel500(model);   // before connecting
#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <vector>

#include "emulator/SignalModelBase.hpp"

namespace kvx::emu {

class SignalModel500 : public SignalModelBase {
public:
    // Nominal gains in dB. The IF VGA gives its setting plus the deviation of its whole-dB
    // step (index setting + 11, settings -11.5 .. 20 dB), the IF attenuator minus its
    // setting plus the deviation of its step (index floor(setting), 0 .. 31.5 dB).
    // With the default sources the self tests' settings read: 10 MHz source on the LF path
    // behind 20 dB of step attenuation -12.5 dB; 112 MHz source behind 20 dB, IF attenuator
    // 17 dB and VGA 12 dB about -18.5 dB (inside the limits of every board revision);
    // preamplifier +25 dB, 20 dB pad -20 dB, step attenuator 31.75 dB, IF attenuator
    // 31.5 dB and VGA -11.5 to 20 dB about 31.5 dB, every reference reading above -30 dB.
    // The alignment's sweeps then stay at least 4 dB below full scale.
    struct Gains {
        double rfPath = 26.5;  // RF input to ADC on the RF path, every variable stage at 0 dB
        double lfPath = 17.5;  // RF input to ADC on the LF path, step attenuator at 0 dB
        double preamp = 25.0;
        double atten20dB = -20.0;
        double atten10dB = -10.0;  // the converter's 10 dB relay
        std::array<double, 32> ifVgaStep {};
        std::array<double, 32> ifAttenStep {};
        Gains();
    };
    // Levels of the internal CW sources at the RF input (dBm).
    struct Sources {
        double cw10MHzDbm = -10.0;
        double cw112MHzDbm = -20.0;
        double prbsDbm = -14.0;  // power of the PRBS chip stream at the RF input
    };
    // PRBSSource: a fault offsets the PRBS level (-infinity: no signal).
    enum class Stage { Preamp, Atten20dB, Atten10dB, RFAtten, IFAtten, IFVGA, NormSource, PRBSSource };
    enum class Source { None, CW10MHz, CW112MHz, PRBS, PRBSHiRes };

    // Front-end state as decoded from the host's writes (what the host wrote; a stuck stage
    // works with its kept setting instead).
    struct State {
        bool preamp = false;  // selected and enabled
        bool atten20dB = false;
        bool atten10dB = false;
        bool lfPath = false;
        bool inputSwitch = false;
        Source source = Source::None;
        bool prbsToInput = false;  // the PRBS runs to the input connector
        double rfAttenDb = 0.0;
        double ifAttenDb = 0.0;
        double ifVgaDb = 0.0;
        double centerFreqHz = 0.0;  // as tuned (the RF path's hardware frequency)
        double lo1Hz = 0.0;         // the first LO as its driver last set it (0: not yet)
        unsigned boardRevision = 0;
    };

    static constexpr double kDigitalIFHz = 28e6;
    static constexpr double kCW10MHzHz = 10e6;
    static constexpr double kCW112MHzHz = 112e6;

    // --- PRBS calibration source ----------------------------------------------------------
    static constexpr double kPRBSClockHz = 112e6, kPRBSHiResClockHz = 56e6;
    static constexpr std::size_t kPRBSChips = 2047, kPRBSHiResChips = 16383;
    // One period of the sequence, chips +-1.
    static std::vector<double> prbsChips(bool hiRes);
    // The IF response: FIR taps at the ADC rate (empty: flat).
    void setIFResponse(std::vector<double> taps);
    // Complex amplitude (peak, full-scale units, as the phasor of a cosine) at the ADC of
    // line n of the PRBS switched in now (at n * clock / length Hz before the tuning);
    // 0 without the PRBS or when the line falls outside the path's band.
    std::complex<double> prbsLine(long n) const;

    SignalModel500();
    ~SignalModel500() override;

    // --- configuration by tests -----------------------------------------------------------
    void setGains(const Gains& g);
    void setSources(const Sources& s);
    // A faulted stage adds offsetDb to its gain (NormSource: to both sources' level).
    void setFault(Stage stage, double offsetDb);
    // One setting of a variable stage (RFAtten, IFAtten, IFVGA) is off by offsetDb.
    void setStepFault(Stage stage, double setting, double offsetDb);
    // The stage keeps the setting it has now whatever the host writes later.
    void setStuck(Stage stage);
    // From the next frame on, `frames` frames (every one by default) carry `bits` in their
    // status word (bits 1 to 3 and 11: oscillators out of lock); 0 clears.
    void setUnlockBits(std::uint16_t bits, std::uint64_t frames = UINT64_MAX);

    // --- observed state ---------------------------------------------------------------------
    State state() const;
    Gains gains() const;
    Sources sources() const;
    // Gain from the RF input to the ADC at an ADC frequency, as the state sets it (dB).
    double pathGainDb(double adcHz) const;
    // Power at the ADC of the internal source switched in (dBm; -inf without one or when it
    // falls outside the path's band).
    double sourceAdcDbm() const;
    // Nominal gain of the IF VGA and IF attenuator at a setting (dB), from the table.
    static double ifVgaGainDb(const Gains& g, double settingDb);
    static double ifAttenGainDb(const Gains& g, double settingDb);

    // --- emulator side ----------------------------------------------------------------------
    // A register or scratch-pad cell now holds value (aliases resolved).
    void registerWritten(std::uint32_t address, std::uint16_t value);
    // An SPI word to a chip select.
    void spiWord(std::uint16_t chipSelect, std::uint32_t word);
    // Status word of the next frame, given whether its samples overranged.
    std::uint16_t frameStatus(bool overrange);

private:
    double pathGainLocked(double adcHz) const override;
    bool inputConnectedLocked() const override;
    void sourceLinesLocked(std::vector<Line>& lines) const override;
    bool writtenSettingLocked(int stage, double& setting) const override;
    bool sourceLineLocked(Line& line) const;
    const std::vector<std::complex<double>>* modulatedSourceLocked(double& carrierHz) override;
    std::complex<double> prbsLineLocked(long n, double gainDb) const;
    double prbsTunedHzLocked() const;
    double stageDb(Stage s) const;
    double setting(Stage s, double written) const;
    bool on(Stage s, bool written) const;

    Gains gains_;
    Sources sources_;
    State st_;
    bool nrmEnableLow_ = false, nrmSelect_ = false, norm10MHz_ = false, norm112MHz_ = false;
    std::array<std::uint16_t, 4> centerCells_ {}, lo1Cells_ {};
    std::map<std::pair<Stage, long>, double> stepFaults_;  // (stage, setting in 1/100 dB)
    std::uint16_t unlockBits_ = 0;
    std::uint64_t unlockFrames_ = 0;
    bool prbsEnable_ = false, prbsHiRes_ = false, prbsOutputDisable_ = true, prbsReset_ = true;
    std::vector<double> ifTaps_;
    // The PRBS's ADC envelope, made again when anything it depends on changes.
    struct PRBSKey {
        bool hiRes = false;
        bool lfPath = false;
        double centreHz = 0.0, gainDb = 0.0, levelDbm = 0.0;
        std::uint64_t tapsVersion = 0;
        bool operator==(const PRBSKey&) const = default;
    };
    std::uint64_t tapsVersion_ = 0;
    bool prbsValid_ = false;
    PRBSKey prbsKey_;
    std::vector<std::complex<double>> prbsEnvelope_;
    // Per sequence (normal, high resolution), made at first use.
    mutable std::array<std::vector<std::complex<double>>, 2> prbsSpectrum_;
};

}  // namespace kvx::emu
