#pragma once
// What the families' front-end models of the emulated instrument share: the input tone,
// seeded white noise at the ADC, faulted stages (an offset in dB) and stuck stages (a
// setting kept whatever the host writes), and the ADC samples of the data endpoint made of
// the tone, the family's internal-source lines, period or modulated comb, and the noise,
// clipped at full scale (32767 counts peak is 10 dBm).
//
// A family's model derives from it, decodes the host's writes into its front-end state and
// answers the hooks below under the model's lock.
#include <complex>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kvx::emu {

class SignalModelBase {
public:
    virtual ~SignalModelBase();
    SignalModelBase(const SignalModelBase&) = delete;
    SignalModelBase& operator=(const SignalModelBase&) = delete;

    // Input tone: power at the RF input (dBm; -inf for none) and its frequency in the ADC
    // sample stream (Hz, 0..56 MHz).
    void setTone(double inputDbm, double adcHz);
    // A second input tone on for `samples` ADC samples from sample index `first` only: it
    // switches on and off at those samples exactly (samples 0: none).
    void setToneBurst(double inputDbm, double adcHz, std::uint64_t first, std::uint64_t samples);
    // White noise at the ADC, total power in dBm over the band (-inf: none), and its seed.
    void setNoise(double adcDbm, std::uint64_t seed = 1);
    // Clears faults and stuck stages.
    void clearFaults();

    // Power of the input tone at the ADC as the state sets it (dBm).
    double toneAdcDbm() const;
    // n ADC samples from sample index first; true when one of them lay beyond full scale
    // (and was clipped).
    bool fill(std::int16_t* out, std::size_t n, std::uint64_t first);
    // Makes the source tables the present settings need now. Called as a stream starts, so
    // that the first frames cost no more than the rest: the instrument makes its samples on
    // its own, and a table built on the host's reading thread (seconds in a checking build
    // on a busy core) would pass for a stalled stream.
    void prepare();

    static constexpr double kFullScaleDbm = 10.0;
    static constexpr double kSampleRate = 112e6;
    static constexpr std::size_t kNoisePeriod = std::size_t {1} << 20;
    // Peak in full-scale units of a sine of that power at the ADC.
    static double dbToAmplitude(double adcDbm);

protected:
    SignalModelBase();

    // A CW line in the ADC stream: its frequency and its power at the ADC.
    struct Line {
        double adcHz;
        double adcDbm;
    };

    // --- hooks, called with m_ held -----------------------------------------------------------
    // Gain from the RF input to the ADC at an ADC frequency (dB).
    virtual double pathGainLocked(double adcHz) const = 0;
    // Whether the input tone reaches the ADC (the internal source may switch it out).
    virtual bool inputConnectedLocked() const = 0;
    // CW lines of the family's internal sources switched in now.
    virtual void sourceLinesLocked(std::vector<Line>& lines) const;
    // One period of a periodic source waveform in full-scale units, or null.
    virtual const std::vector<double>* periodicSourceLocked();
    // A periodic comb moved off its period's grid: sample k adds the real part of
    // envelope[k mod size] * exp(j 2 pi carrierHz k / kSampleRate); null for none. This keeps
    // a comb whose lines sit at any offset from the sample rate's grid to one table.
    virtual const std::vector<std::complex<double>>* modulatedSourceLocked(double& carrierHz);
    // The setting a stage works with now (false: the stage has none that can stick).
    virtual bool writtenSettingLocked(int stage, double& setting) const;
    // Faults or stuck stages changed.
    virtual void faultsChangedLocked();

    // --- fault and stuck machinery, keyed by the family's stage number; m_ held -----------------
    void setFaultLocked(int stage, double offsetDb);
    // The stage keeps its present setting; false when it has none.
    bool stickLocked(int stage);
    double faultDb(int stage) const;
    bool faulted(int stage) const;
    // The setting a stage works with: the written one unless it is stuck.
    double settingLocked(int stage, double written) const;

    mutable std::mutex m_;

private:
    double toneDbm_ = -1e300;
    double toneHz_ = 28e6;
    double burstDbm_ = -1e300;
    double burstHz_ = 0.0;
    std::uint64_t burstFirst_ = 0;
    std::uint64_t burstEnd_ = 0;
    double noiseDbm_ = -1e300;
    std::uint64_t seed_ = 1;
    std::vector<float> noise_;  // unit Gaussian samples, repeated
    std::map<int, double> faults_;
    std::map<int, double> stuck_;  // stuck stage -> the setting it keeps
    std::vector<Line> lines_;  // scratch of fill()
};

}  // namespace kvx::emu
