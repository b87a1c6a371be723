#pragma once
// The 300 family's analogue front end as the emulated instrument sees it: the samples of
// the data endpoint follow the front-end state that the host writes (switches of the
// front-end registers, RF attenuator, IF and LF VGA codes, first-IF choice, LF path), the
// reference oscillator follows its tuning DAC, and the supply monitor reads the
// oscillator's tuning voltage on its channel 6.
//
// The signal is an input tone and, while the internal normalisation source is switched in,
// a comb of equal teeth every 100 kHz from 1 to 55 MHz; the source is switched in ahead of
// the split into the LF and RF paths, so its comb reaches either. Both pass the path gains
// (those of the family's fixed gain model by default) and, on the RF path, an IF response a
// test can give. White noise of a given power and a fixed seed can be added at the ADC. A
// stage can be faulted: it then adds an offset in dB (a large negative one: a dead stage);
// the RF attenuator and the two VGAs can also stick at their setting.
//
// Tone, noise, faults and stuck stages are those every family's model shares
// (SignalModelBase).
//
// Typical use:
//   auto model = std::make_shared<kvx::emu::SignalModel300>();
//   model->setTone(-30.0, 28e6);
//   emu.instrument().setSignalModel300(model);
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "emulator/SignalModelBase.hpp"

namespace kvx::emu {

class SignalModel300 : public SignalModelBase {
public:
    // Gains in dB, named as in the family's gain model (board revisions above 2).
    struct Gains {
        double frontEnd = -15.0;
        double ifPath = 9.7;
        double inputAtten = -14.6;
        double meAmp = 12.4;
        double preamp = 14.6;
        double firstIFPath0Offset = 5.3;
        double lfPath = -10.7;
    };
    // The tuning-voltage side of the reference oscillator.
    struct RefOsc {
        double offsetVolts = 0.25;  // tuning voltage at DAC code 0
        double voltsPerCode = 1.0 / 1023.0;
        // DAC code (fractional) at which the oscillator runs on the external reference; the
        // tuning loop drives the voltage there while the external reference is selected.
        double externalCode = 600.4;
        bool externalPresent = true;
    };
    enum class Stage { InputAtten, Preamp, MEAmp, RFAtten, IFVGA, LFVGA, NormSource, RefOscDAC };

    // Front-end state as decoded from the host's writes.
    struct State {
        bool inputAtten = false;
        bool preamp = false;
        bool meAmp = false;
        bool normSource = false;  // select and enable both set
        bool lfPath = false;
        bool firstIFHigh = false;  // FirstIFPath 1
        bool externalReference = false;
        double rfAttenDb = 0.0;
        double ifVgaDb = 0.0;
        double lfVgaDb = 0.0;
        std::uint16_t refDacCode = 0;
    };

    SignalModel300();
    ~SignalModel300() override;

    // --- configuration by tests -----------------------------------------------------------
    void setGains(const Gains& g);
    // Power of each comb tooth of the normalisation source at the RF input (dBm).
    void setNormSourceLevel(double toothDbm);
    // IF response of the RF path (dB at an ADC frequency); empty: flat.
    void setIFResponse(std::function<double(double adcHz)> dbAt);
    void setRefOsc(const RefOsc& r);
    // Voltage the monitor answers on a channel other than 6.
    void setMonitorVolts(unsigned channel, double volts);
    // A faulted stage adds offsetDb to its gain (the reference DAC's fault freezes the
    // tuning voltage where it is).
    void setFault(Stage stage, double offsetDb);
    // The RF attenuator, IF VGA or LF VGA keeps the setting it has now whatever the host
    // writes later (a chip that no longer hears its control bus); other stages are ignored.
    void setStuck(Stage stage);

    // --- observed state ---------------------------------------------------------------------
    State state() const;
    // Gain from the RF input to the ADC at an ADC frequency, as the state sets it (dB).
    double pathGainDb(double adcHz) const;
    // Every code written to the reference DAC, in order.
    std::vector<std::uint16_t> refDacCodes() const;
    // Tuning voltage channel 6 reads now.
    double refOscVolts() const;

    // --- emulator side ----------------------------------------------------------------------
    // A write the register now holds (aliases resolved).
    void registerWritten(std::uint32_t address, std::uint16_t value);
    // An SPI word to a chip select; returns the readback-register value it leaves, if any.
    std::optional<std::uint16_t> spiWord(std::uint16_t chipSelect, std::uint32_t word);

    static constexpr std::size_t kCombPeriod = 1120;  // samples: teeth every 100 kHz

private:
    double pathGainLocked(double adcHz) const override;
    bool inputConnectedLocked() const override;
    const std::vector<double>* periodicSourceLocked() override;
    bool writtenSettingLocked(int stage, double& setting) const override;
    void faultsChangedLocked() override;
    double faultDb(Stage s) const { return SignalModelBase::faultDb(static_cast<int>(s)); }
    double settingLocked(Stage s, double written) const
    {
        return SignalModelBase::settingLocked(static_cast<int>(s), written);
    }
    double refOscVoltsLocked() const;
    void buildCombLocked();

    Gains gains_;
    RefOsc refOsc_;
    State st_;
    double toothDbm_ = -60.0;
    std::function<double(double)> ifResponse_;
    double monitorVolts_[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0};
    std::vector<std::uint16_t> dacCodes_;
    double frozenVolts_ = 0.0;
    unsigned pendingChannel_ = 0;  // the monitor answers the conversion of the word before
    std::vector<double> comb_;  // one period of the normalisation comb at the ADC
    bool combDirty_ = true;
};

}  // namespace kvx::emu
