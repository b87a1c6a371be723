#pragma once
// The 500/600 family's register map and product layer with a recording hardware object
// that answers the tracking-generator and VNA operations, for the connection object's TG
// and VNA tests over the emulated instrument.
#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/backend_factory.hpp"
#include "common/vna_records.hpp"
#include "tests/api/connection/test_backend.hpp"

namespace kvx::tgtest {

// A factory one-port calibration of one source power level, as the calibration object
// answers it: the measured open, short and load at each frequency.
struct FactoryVnaCal {
    bool valid = false;
    std::vector<double> freqs;
    std::vector<std::complex<double>> open, shortStd, load;
    double temperature = 25.0;
    KVX_API::VNACalKitData kit {};  // as stored on the instrument
    KVX_API::VNAHwConfig settings {};
};

// What the recording hardware object answers; set by the test before or while it runs.
struct TgScript {
    bool installed = true;
    // Successive answers of the generator's lock check; once used up, locked.
    std::deque<bool> tgLock;
    // Answers of LO1's lock check; once used up, locked.
    std::deque<bool> lo1Lock;
    KVX_API::Status attenuationStatus = 0;
    double toneOffsetHz = 0.0;  // generator output minus the requested frequency
    double digitalIF = 14e6;  // where the tuned frequency lies in the digitised IF
    double vnaStepHz = -1.0;  // in-band step AdjustVNAFreqStep answers (-1: none)
    std::uint8_t mixedWithLO1 = 0;
    std::uint32_t highBand = 0;
    double vnaMaxFreq = 6e9;
    // The VNA's bands split the range here (the correction never interpolates across).
    double vnaBandEdge = 3e9;
    std::array<FactoryVnaCal, 2> factoryVna;
};
void setScript(const TgScript& s);
TgScript& script();  // under the caller's care: set before threads run

const KVX_API::BackendExports& tgExports();

class TgFixture : public kvx::conntest::ConnFixture {
protected:
    // A connected 500/600-family connection object with the recording hardware object.
    KVX_API::cDataManager& connectTg(kvx::emu::InstrumentConfig cfg = {});
    static int count(const std::string& prefix);
};

}  // namespace kvx::tgtest
