#pragma once
// An IF step attenuator driven by one SPI word of active-low control bits; the two chips the
// boards carry differ only in their range and step.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFStepAttenuator : public iAttenuator {
public:
    ~IFStepAttenuator() override;

    void Initialize() override;
    void SetAttenuation(double dB) override;
    double GetAttenuation() override;

    std::int8_t Code() const { return m_code; }
    ChipBus& Bus() const { return m_bus; }

protected:
    IFStepAttenuator(ChipBus& bus, double maxDb, double stepDb, const char* setter);

    ChipBus& m_bus;
    std::int8_t m_code = 0;

private:
    double m_maxDb;
    double m_stepDb;
    const char* m_setter;  // named in the log line of a refused request
};

}  // namespace KVX_API
