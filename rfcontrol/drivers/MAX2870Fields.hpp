#pragma once
// The MAX2870's register fields, named once, in the order of the family register map's
// LO1 synthesizer table (which gives their bit positions), with their power-up values.
#include <array>
#include <cstdint>

namespace KVX_API::max2870 {

// X(name, register, power-up value)
#define KVX_MAX2870_FIELDS(X)                                                                                          \
    X(R0Bit31, 0, 0)                                                                                                   \
    X(N, 0, 142) X(F, 0, 2400) X(R1Bit31, 1, 0) X(R1Bits30_29, 1, 1) X(R1Bits28_27, 1, 0) X(Phase, 1, 1) X(M, 1, 2800) \
        X(R2Bit31, 2, 0) X(R2Bits30_29, 2, 2) X(R2Bits28_26, 2, 0) X(R2Bit25, 2, 0) X(R2Bit24, 2, 0) X(                \
            ReferenceDivider, 2, 4) X(R2Bit13, 2, 1) X(VcoBand, 2, 14) X(R2Bit8, 2, 1) X(R2Bit7, 2, 1) X(R2Bit6, 2, 1) \
            X(R2Bit5, 2, 0) X(R2Bit4, 2, 0) X(R2Bit3, 2, 0) X(R3Bits31_26, 3, 0) X(R3Bit25, 3, 0) X(R3Bit24, 3, 0)     \
                X(R3Bits23_17, 3, 0) X(R3Bits16_15, 3, 0)                                                              \
                    X(R3Bits14_3, 3, 1) /* register 4's top field starts at bit 26: the constant 011 in bits 31..29 */ \
        X(R4Top, 4, 0x18) X(R4Bits25_24, 4, 2) X(R4Bit23, 4, 1) X(DividerCode, 4, 1) X(R4Bits18_12, 4, 48)             \
            X(R4Bits11_10, 4, 0) X(HighRange, 4, 1) X(R4Bit8, 4, 1) X(R4Bits7_6, 4, 2) X(R4Bit5, 4, 0)                 \
                X(R4Bits4_3, 4, 0) X(R5Bits31_25, 5, 0) X(R5Bit24, 5, 1) X(R5Bits23_22, 5, 1) X(R5Bits21_19, 5, 0)     \
                    X(R5Bit18, 5, 0) X(R5Bits17_3, 5, 0)

enum Field : int {
#define KVX_MAX2870_ENUM(name, reg, initial) name,
    KVX_MAX2870_FIELDS(KVX_MAX2870_ENUM)
#undef KVX_MAX2870_ENUM
        kFieldCount
};

inline constexpr int kRegisterCount = 6;

inline constexpr std::array<std::uint8_t, kFieldCount> kRegisterOf = {
#define KVX_MAX2870_REG(name, reg, initial) std::uint8_t {reg},
    KVX_MAX2870_FIELDS(KVX_MAX2870_REG)
#undef KVX_MAX2870_REG
};

inline constexpr std::array<std::uint32_t, kFieldCount> kPowerUp = {
#define KVX_MAX2870_INITIAL(name, reg, initial) std::uint32_t {initial},
    KVX_MAX2870_FIELDS(KVX_MAX2870_INITIAL)
#undef KVX_MAX2870_INITIAL
};

inline constexpr const char* kNames[kFieldCount] = {
#define KVX_MAX2870_NAME(name, reg, initial) #name,
    KVX_MAX2870_FIELDS(KVX_MAX2870_NAME)
#undef KVX_MAX2870_NAME
};

// The fields of register r are [FirstField(r), FirstField(r + 1)): the table is in register order.
constexpr int FirstField(int reg)
{
    int i = 0;
    while (i < kFieldCount && kRegisterOf[static_cast<std::size_t>(i)] < reg)
        ++i;
    return i;
}

}  // namespace KVX_API::max2870
