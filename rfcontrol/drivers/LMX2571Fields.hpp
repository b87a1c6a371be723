/*
 * Expands a single X-macro list twice, into an enum and into a descriptor array, so an enumerator
 * and its table row cannot drift apart. Rows for the F1 and F2 settings mirror each other: the F2
 * register is the F1 register plus 16, with the same start bit and width, and the F2 index is the
 * F1 index plus 19.
 */
#pragma once
// The LMX2571's register fields, named once: the field table whose row index is the field
// index of SetField and of the LO override file. A register word is 24 bits: the address in
// bits 22..16, the data in bits 15..0.
#include <array>
#include <cstdint>

#include "common/chip_interfaces.hpp"

namespace KVX_API::lmx2571 {

// X(name, register, start bit, width)
#define KVX_LMX2571_FIELDS(X)                                                                                          \
    X(FCAL_EN, 0, 0, 1)                                                                                                \
    X(F1F2_SEL, 0, 6, 1) X(F1F2_MODE, 0, 7, 1) X(F1F2_CTRL, 0, 8, 1) X(F1F2_INIT, 0, 9, 1) X(RXTX_POL, 0, 10, 1)       \
        X(RXTX_CTRL, 0, 11, 1) X(POWERDOWN, 0, 12, 1) X(RESET, 0, 13, 1) X(PLL_NUM_F1_HIGH, 1, 0, 8)                   \
            X(PLL_DEN_F1_HIGH, 1, 8, 8) X(PLL_NUM_F1_LOW, 2, 0, 16) X(PLL_DEN_F1_LOW, 3, 0, 16) X(PLL_N_F1, 4, 0, 12)  \
                X(FRAC_ORDER_F1, 4, 12, 3) X(PLL_N_PRE_F1, 4, 15, 1) X(PLL_R_PRE_F1, 5, 0, 8) X(PLL_R_F1, 5, 8, 8)     \
                    X(MULT_F1, 6, 0, 5) X(PFD_DELAY_F1, 6, 5, 3) X(CHDIV1_F1, 6, 8, 2) X(CHDIV2_F1, 6, 10, 3)          \
                        X(LF_R3_F1, 6, 13, 3) X(LF_R4_F1, 7, 0, 3) X(OUTBUF_RX_EN_F1, 7, 6, 1)                         \
                            X(OUTBUF_TX_EN_F1, 7, 7, 1) X(OUTBUF_RX_PWR_F1, 7, 8, 5) X(OUTBUF_TX_PWR_F1, 8, 0, 5)      \
                                X(PLL_NUM_F2_HIGH, 17, 0, 8) X(PLL_DEN_F2_HIGH, 17, 8, 8) X(PLL_NUM_F2_LOW, 18, 0, 16) \
                                    X(PLL_DEN_F2_LOW, 19, 0, 16) X(PLL_N_F2, 20, 0, 12) X(FRAC_ORDER_F2, 20, 12, 3)    \
                                        X(PLL_N_PRE_F2, 20, 15, 1) X(PLL_R_PRE_F2, 21, 0, 8) X(PLL_R_F2, 21, 8, 8)     \
                                            X(MULT_F2, 22, 0, 5) X(PFD_DELAY_F2, 22, 5, 3) X(CHDIV1_F2, 22, 8, 2)      \
                                                X(CHDIV2_F2, 22, 10, 3) X(LF_R3_F2, 22, 13, 3) X(LF_R4_F2, 23, 0, 3)   \
                                                    X(OUTBUF_RX_EN_F2, 23, 6, 1) X(OUTBUF_TX_EN_F2, 23, 7, 1)          \
                                                        X(OUTBUF_RX_PWR_F2, 23, 8, 5) X(OUTBUF_TX_PWR_F2, 24, 0, 5)    \
                                                            X(OUTBUF_RX_TYPE, 35, 0, 1) X(OUTBUF_TX_TYPE, 35, 1, 1)    \
                                                                X(OUTBUF_AUTO_MUTE, 35, 2, 1) X(MULT_WAIT, 35, 3, 11)  \
                                                                    X(LD_EN, 39, 0, 1) X(SDO_LD_SEL, 39, 3, 1)         \
                                                                        X(CP_GAIN, 40, 6, 2) X(CP_IUP, 40, 8, 5)       \
                                                                            X(CP_IDN, 41, 0, 5)

// The order of the list fixes these values, and override files store them, so inserting or moving
// a row renumbers the fields after it. The enum is unscoped, and its namespace keeps shared names
// apart: FCAL_EN is 0 here but 3 in lmx2594.
enum Field : std::uint8_t {
#define KVX_LMX2571_ENUM(name, reg, start, width) name,
    // Each row expands to a name and a comma, which leaves kFieldCount one past the last field, at
    // 56.
    KVX_LMX2571_FIELDS(KVX_LMX2571_ENUM)
#undef KVX_LMX2571_ENUM
        kFieldCount
};

// Registers 0 to 60 exist.
inline constexpr int kLastRegister = 60;
// The chip number of the override file, and the chip's id for SPI blocks.
inline constexpr std::int32_t kDevice = 2571;
inline constexpr std::uint8_t kChipId = 14;

// Values wider than a register's 16 data bits take two rows: a 24-bit numerator of 0x123456 goes
// in as 0x12 through PLL_NUM_F1_HIGH and 0x3456 through PLL_NUM_F1_LOW. The first member of each
// row is the field name as text, spelled like the enumerator.
inline constexpr std::array<FieldDescriptor, kFieldCount> kFields = {{
#define KVX_LMX2571_ROW(name, reg, start, width) {#name, reg, start, width},
    KVX_LMX2571_FIELDS(KVX_LMX2571_ROW)
#undef KVX_LMX2571_ROW
}};

}  // namespace KVX_API::lmx2571
