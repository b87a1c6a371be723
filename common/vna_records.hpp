#pragma once
// Records of the VNA measurement shared by the instrument API and the back-ends: the
// receiver and source settings of a measurement or calibration, and the calibration kit.
// The kit's layout is also the C record clients hand over (1,144 bytes, checked where the
// C exports meet it).
#include <cstddef>
#include <cstdint>

namespace KVX_API {

// Receiver and source settings of one VNA measurement or calibration.
struct VNAHwConfig {
    double acquisitionBandwidth = 0.0;  // Hz
    std::uint32_t recordLength = 0;  // ADC samples per point
    double referenceLevel = 0.0;  // dBm
    double sourceLevel = 0.0;  // generator output, dBm
    bool autoAttenuation = false;
    double rfAttenuation = 0.0;  // dB
    bool preamp = false;
};

// Calibration kit: the first fourteen values are the coaxial kit model's (short, then
// open); the fifteenth value and the text are carried, never interpreted.
struct VNACalKitData {
    double shortOffsetDelay;
    double shortOffsetZ0;
    double shortOffsetLoss;
    double shortL0;
    double shortL1;
    double shortL2;
    double shortL3;
    double openOffsetDelay;
    double openOffsetZ0;
    double openOffsetLoss;
    double openC0;
    double openC1;
    double openC2;
    double openC3;
    double reserved;
    char text[1024];
};
static_assert(sizeof(VNACalKitData) == 1144);
static_assert(offsetof(VNACalKitData, openOffsetDelay) == 56);
static_assert(offsetof(VNACalKitData, reserved) == 112);
static_assert(offsetof(VNACalKitData, text) == 120);

}  // namespace KVX_API
