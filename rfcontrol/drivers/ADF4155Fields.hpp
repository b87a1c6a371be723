#pragma once
// The ADF4155's register fields, named once: the field table whose row index is the field
// index of SetField and of the LO override file.
#include <array>
#include <cstdint>

#include "common/chip_interfaces.hpp"

namespace KVX_API::adf4155 {

// X(name, register, start bit, width)
#define KVX_ADF4155_FIELDS(X)                                                                                          \
    X(Int, 0, 4, 16)                                                                                                   \
    X(Prescaler, 0, 20, 1) X(Frac1, 1, 4, 24) X(Mod2, 2, 4, 14) X(Frac2, 3, 4, 14) X(CounterReset, 4, 4, 1)            \
        X(CPThreeState, 4, 5, 1) X(PowerDown, 4, 6, 1) X(PDPolarity, 4, 7, 1) X(MuxLogicLevel, 4, 8, 1)                \
            X(CPCurrent, 4, 10, 4) X(DoubleBuffer, 4, 14, 1) X(RCounter, 4, 15, 10) X(RDivByTwo, 4, 25, 1)             \
                X(ReferenceDoubler, 4, 26, 1) X(MuxOut, 4, 27, 3) X(Dither2, 4, 30, 1) X(CycleSlipReduction, 5, 19, 1) \
                    X(AbpSelect, 5, 23, 1) X(PulseBleed, 5, 25, 1) X(PulseBleedDelay, 5, 26, 2)                        \
                        X(OutputPower, 6, 4, 2) X(RfOutEnable, 6, 6, 1) X(MTLD, 6, 11, 1) X(NegativeBleed, 6, 12, 1)   \
                            X(BleedCurrent, 6, 13, 8) X(DividerSelect, 6, 21, 3) X(RefMode, 6, 30, 1)                  \
                                X(LockDetectMode, 7, 4, 1) X(LockLossMode, 7, 7, 1) X(LDCycleCount, 7, 8, 2)           \
                                    X(Phase, 8, 4, 24) X(Dither1, 8, 28, 1)

enum Field : std::uint8_t {
#define KVX_ADF4155_ENUM(name, reg, start, width) name,
    KVX_ADF4155_FIELDS(KVX_ADF4155_ENUM)
#undef KVX_ADF4155_ENUM
        kFieldCount
};

inline constexpr int kRegisterCount = 9;
// The chip number of the override file.
inline constexpr std::int32_t kDevice = 4155;

inline constexpr std::array<FieldDescriptor, kFieldCount> kFields = {{
#define KVX_ADF4155_ROW(name, reg, start, width) {#name, reg, start, width},
    KVX_ADF4155_FIELDS(KVX_ADF4155_ROW)
#undef KVX_ADF4155_ROW
}};

}  // namespace KVX_API::adf4155
