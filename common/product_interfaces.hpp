#pragma once
// What differs between families under the RF control (the product layer) and beside
// the connection object (its family extension). Both bases answer every operation a
// family leaves out.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

class RFControlProduct {
public:
    explicit RFControlProduct(RFControlBase& rfControl) : m_rfControl(rfControl) {}
    RFControlProduct(const RFControlProduct&) = delete;
    RFControlProduct& operator=(const RFControlProduct&) = delete;

    virtual ~RFControlProduct();
    virtual void InitializeProduct();
    virtual void ShutdownProduct();
    virtual double ReadTemp();
    virtual bool LO1Locked(bool checkTg, bool checkLO1Clock);
    virtual bool LO1ClockLocked();
    virtual bool LO2Locked();
    virtual bool LO1VcoLocked();
    virtual bool GetLO2Enable();
    virtual void SetLO2Enable(bool enable);
    virtual bool GetMEAmpEnable();
    virtual void SetMEAmpEnable(bool enable);
    virtual bool GetMEAmpSelect();
    virtual void SetMEAmpSelect(bool select);
    virtual bool GetLFAmpEnable();
    virtual void SetLFAmpEnable(bool enable);
    virtual bool GetNrmSourceEnable();
    virtual void SetNrmSourceEnable(bool enable);
    virtual std::uint32_t GetDigitalPathDelaySamples();
    virtual void SetPreampEnable(bool enable);
    virtual void SetInputEnable(bool enable);
    virtual bool GetInputEnable();
    virtual bool QueryProductOption();

    RFControlBase& GetRFControl() const { return m_rfControl; }

protected:
    // The core's RF control; every register, driver and pause goes through it.
    RFControlBase& m_rfControl;
};

class DataManagerProduct {
public:
    DataManagerProduct() = default;
    DataManagerProduct(const DataManagerProduct&) = delete;
    DataManagerProduct& operator=(const DataManagerProduct&) = delete;

    virtual ~DataManagerProduct();
    virtual void Initialize();
    virtual Status AllowResetOnError(bool* allow);
    virtual double GetLO1Freq();
    virtual void SetLO1FreqEx(double freq, double centreFreq, bool writeAllRegisters);
    virtual void SetLO1Freq(double freq);
    virtual Status SetExternalRefEnable(bool enable);
    // The connection object reads *enabled whenever this answers 0, so the base
    // answers "internal reference" rather than leaving the caller's value.
    virtual Status GetExternalRefEnable(bool* enabled);
    virtual std::int64_t GetLastElapsedExtRefLockTimeMilliseconds();
};

}  // namespace KVX_API
