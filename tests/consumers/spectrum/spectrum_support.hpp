#pragma once
// A connection object that answers spectrum runs with IQ blocks of one test tone. It
// keeps the settings the measurement manager touches and, like the real one, serves a
// swept IQ list one block per list entry, advancing at FinishedIQData.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "tests/fakes/fake_data_manager.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/Vec.hpp"

namespace spectrum_test {

using KVX_API::Status;

// Level in dBm of a complex tone of peak amplitude a volts into 50 ohm.
inline double toneDBm(double a) { return 10.0 * std::log10(a * a / (2.0 * 50.0) / 1e-3); }

// n samples of a e^{j 2 pi f k / fs}.
inline void makeTone(Numa::VecCplx32& x, double a, double f, double fs, std::size_t n)
{
    x.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = std::fmod(2 * std::numbers::pi * f * static_cast<double>(k) / fs, 2 * std::numbers::pi);
        x[k] = Numa::Cplx32(static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph)));
    }
}

class ToneDm : public kvx::fakes::FakeDataManager {
public:
    // The tone as the instrument sees it: RF frequency and peak amplitude (volts).
    double toneFreq = 1.51e9;
    double toneAmp = 0.01;

    Status SetCenterFreq(double v) override { return set("SetCenterFreq", cf_, v); }
    Status SetCenterFreqInternal(double v) override { return set("SetCenterFreqInternal", cf_, v); }
    Status GetCenterFreq(double* v) override { return get(cf_, v); }
    Status SetIQBandwidth(double v) override { return set("SetIQBandwidth", bw_, v); }
    Status GetIQBandwidth(double* v) override { return get(bw_, v); }
    Status SetIQRecordLength(std::uint32_t v) override
    {
        std::lock_guard l(m_);
        log_.push_back("SetIQRecordLength " + std::to_string(v));
        len_ = v;
        return next("SetIQRecordLength");
    }
    Status SweptIQSetConfig(bool enable, KVX_API::SweptIQConfig* config) override
    {
        std::lock_guard l(m_);
        log_.push_back(std::string("SweptIQSetConfig ") + (enable && config ? "on" : "off"));
        const Status st = next("SweptIQSetConfig");
        if (st != 0)
            return st;
        list_.clear();
        bandwidths_.clear();
        index_ = 0;
        if (enable && config != nullptr) {
            list_.assign(config->centerFrequencies, config->centerFrequencies + config->pointCount);
            bandwidths_.assign(config->secondValues, config->secondValues + config->pointCount);
        }
        return 0;
    }
    Status GetSweptIQMode(std::uint32_t* mode) override
    {
        *mode = 0;
        return 0;
    }
    Status Run(int) override
    {
        std::lock_guard l(m_);
        log_.push_back("Run");
        return 0;
    }
    Status Stop() override
    {
        std::lock_guard l(m_);
        log_.push_back("Stop");
        return 0;
    }
    Status WaitForIQDataReady(int, bool* ready) override
    {
        *ready = true;
        return 0;
    }
    Status GetIQHeader(KVX_API::IQHeader* h) override
    {
        std::lock_guard l(m_);
        *h = KVX_API::IQHeader {};
        h->centreFrequency = currentCf();
        h->firstSampleTimestamp = 1000 + blocks_;
        // Bits 0 to 4 in turn; bit 5 would say the block's frames are missing.
        h->statusWord = static_cast<std::uint16_t>(1u << (blocks_ % 5));
        return 0;
    }
    Status GetIQData(Numa::VecCplx32& out, int length) override
    {
        std::lock_guard l(m_);
        const double bw = list_.empty() ? bw_ : bandwidths_[index_];
        // The sample rate the measurement plans for this bandwidth: 1.4 x bandwidth.
        // Outside the acquisition bandwidth the instrument's filters remove the tone.
        const double offset = toneFreq - currentCf();
        makeTone(out, std::abs(offset) < bw / 2 ? toneAmp : 0.0, offset, bw * 1.4, static_cast<std::size_t>(length));
        ++blocks_;
        return 0;
    }
    Status FinishedIQData() override
    {
        std::lock_guard l(m_);
        if (!list_.empty())
            index_ = (index_ + 1) % list_.size();
        return 0;
    }
    const char* GetErrorString(Status) override { return "error"; }

    // Answer the next call of name with st (once).
    void failNext(const std::string& name, Status st)
    {
        std::lock_guard l(m_);
        fail_.push_back({name, st});
    }
    std::vector<std::string> calls()
    {
        std::lock_guard l(m_);
        return log_;
    }
    void clear()
    {
        std::lock_guard l(m_);
        log_.clear();
    }
    std::vector<double> list()
    {
        std::lock_guard l(m_);
        return list_;
    }
    std::vector<double> bandwidths()
    {
        std::lock_guard l(m_);
        return bandwidths_;
    }
    std::uint32_t recordLength()
    {
        std::lock_guard l(m_);
        return len_;
    }

private:
    double currentCf() const { return list_.empty() ? cf_ : list_[index_]; }
    Status next(const std::string& name)
    {
        for (auto it = fail_.begin(); it != fail_.end(); ++it)
            if (it->first == name) {
                const Status st = it->second;
                fail_.erase(it);
                return st;
            }
        return 0;
    }
    template <class T> Status set(const char* name, T& field, T v)
    {
        std::lock_guard l(m_);
        log_.push_back(std::string(name) + " " + std::to_string(static_cast<long long>(v)));
        const Status st = next(name);
        if (st == 0)
            field = v;
        return st;
    }
    template <class T> Status get(T& field, T* v)
    {
        std::lock_guard l(m_);
        *v = field;
        return 0;
    }

    std::mutex m_;
    std::vector<std::string> log_;
    std::vector<std::pair<std::string, Status>> fail_;
    double cf_ = 1.5e9;
    double bw_ = 40e6;
    std::uint32_t len_ = 1024;
    std::vector<double> list_;
    std::vector<double> bandwidths_;
    std::size_t index_ = 0;
    std::uint64_t blocks_ = 0;
};

}  // namespace spectrum_test
