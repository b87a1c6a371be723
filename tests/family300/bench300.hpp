/*
 * Gives a test an initialized cHW300 whose chip getters hand back recording drivers. SetUp stores
 * the drivers' addresses as answers of the fake RF control, initializes the hardware and then
 * empties the log, so a test starts with its own calls alone. Drivers and RF control share one
 * recorder, which writes() filters down to state-changing calls and renders as text. A derived
 * fixture selects another board by overriding boardRevision(), which is read before the hardware
 * is initialized.
 */
#pragma once
// A 300-family hardware object over the recording RF control, with recording chip
// drivers whose calls land in the same call log, so a test sees every hardware write
// in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family300/hw/cHW300.hpp"
#include "common/chip_interfaces.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace kvx::family300test {

using kvx::fakes::formatArg;

class RecLO : public KVX_API::iLO {
public:
    RecLO(kvx::fakes::CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SetLOFreq(double f) override
    {
        rec_.record(name_ + ".SetLOFreq", {formatArg(f)});
        // With readbackError at 250, a request for 1e9 reads back as 1e9 + 250, while the log
        // keeps the plain request.
        freq_ = f + readbackError;
    }
    void SetLOFreq(double f, double cf, bool all) override
    {
        // Logged under the same name but with three arguments. It leaves freq_ alone, so
        // GetLOFreq() still answers from the last one-argument call.
        rec_.record(name_ + ".SetLOFreq", {formatArg(f), formatArg(cf), formatArg(all)});
    }
    void SetToLowFreq() override { rec_.record(name_ + ".SetToLowFreq", {}); }
    void SetToHighFreq() override { rec_.record(name_ + ".SetToHighFreq", {}); }
    double GetLOFreq() override { return freq_; }
    double readbackError = 0.0;  // what the synthesizer's grid adds to a request

private:
    kvx::fakes::CallRecorder& rec_;
    std::string name_;
    double freq_ = 0.0;
};

class RecGain : public KVX_API::iGain {
public:
    RecGain(kvx::fakes::CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SetGain(double dB) override { rec_.record(name_ + ".SetGain", {formatArg(dB)}); }
    double GetActualGain(double dB) override { return dB; }

private:
    kvx::fakes::CallRecorder& rec_;
    std::string name_;
};

class RecAtten : public KVX_API::iAttenuator {
public:
    explicit RecAtten(kvx::fakes::CallRecorder& rec) : rec_(rec) {}
    void SetAttenuation(double dB) override { rec_.record("RFAtten.SetAttenuation", {formatArg(dB)}); }

private:
    kvx::fakes::CallRecorder& rec_;
};

class Bench300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& r = rf.recorder();
        // The answers are registered under the interface pointer types and must be in place before
        // Initialize().
        r.answer<KVX_API::iLO*>("GetLO1", &lo1);
        r.answer<KVX_API::iLO*>("GetLO2", &lo2);
        r.answer<KVX_API::iGain*>("GetIFGain", &ifGain);
        r.answer<KVX_API::iGain*>("GetLFGain", &lfGain);
        r.answer<KVX_API::iAttenuator*>("GetRFAttenuator", &atten);
        r.answer<std::uint8_t>("GetPCBRevision", boardRevision());
        ASSERT_EQ(hw.Initialize(), 0);
        // Drops what Initialize() logged.
        r.clear();
    }
    virtual std::uint8_t boardRevision() const { return 5; }

    // Hardware writes since the last clear, as "Name(arg,...)".
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            // A leading "Set" catches the RF control's own setters and ".Set" those of the
            // drivers, such as "LO1.SetLOFreq". Transaction calls are kept so that a test can
            // check which writes they enclose.
            const bool write = c.name.rfind("Set", 0) == 0 || c.name.find(".Set") != std::string::npos ||
                c.name == "openTransaction" || c.name == "closeTransaction";
            if (!write)
                continue;
            std::string s = c.name + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "") + c.args[i];
            out.push_back(s + ")");
        }
        return out;
    }
    void clear() { rf.recorder().clear(); }

    // Declaration order matters: the drivers bind to rf's recorder and hw to context, dm and rf,
    // so those come first and are destroyed last.
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    RecLO lo1 {rf.recorder(), "LO1"};
    RecLO lo2 {rf.recorder(), "LO2"};
    RecGain ifGain {rf.recorder(), "IFGain"};
    RecGain lfGain {rf.recorder(), "LFGain"};
    RecAtten atten {rf.recorder()};
    KVX300_API::FamilyContext300 context {rf};
    KVX300_API::cHW300 hw {context, dm, rf};
};

}  // namespace kvx::family300test
