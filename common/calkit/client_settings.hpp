#pragma once
// The settings a client makes that alignments and self tests change for their own
// measurements: the centre frequency, reference level, IQ bandwidth, record length, trigger
// mode and position (the bandwidth is the IQ stream's too), and the tracking generator's
// state (on with its frequency and level, or off). Kept while one runs and given back when
// it ends, with every tuning and gain written to the instrument again.
#include <cstdint>

namespace KVX_API {
class DataManagerBase;
}  // namespace KVX_API

namespace KVX_API::calkit {

class ClientSettingsKept {
public:
    explicit ClientSettingsKept(DataManagerBase& dataManager);
    ~ClientSettingsKept();
    ClientSettingsKept(const ClientSettingsKept&) = delete;
    ClientSettingsKept& operator=(const ClientSettingsKept&) = delete;

private:
    DataManagerBase& dataManager_;
    double centreFreq_ = 0.0;
    double refLevel_ = 0.0;
    double iqBandwidth_ = 0.0;
    double triggerPercent_ = 0.0;
    std::uint32_t recordLength_ = 0;
    std::uint32_t triggerMode_ = 0;
    bool generatorOn_ = false;
    double generatorFreq_ = 0.0;
    double generatorLevel_ = 0.0;
};

}  // namespace KVX_API::calkit
