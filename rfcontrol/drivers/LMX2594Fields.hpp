#pragma once
// The LMX2594's register fields and its power-on register image, named once: the field
// table whose row index is the field index of SetField and of the LO override file.
#include <array>
#include <cstdint>

#include "common/chip_interfaces.hpp"

namespace KVX_API::lmx2594 {

// X(name, register, start bit, width), in table order.
// clang-format off
#define KVX_LMX2594_FIELDS(X) \
    X(POWERDN, 0, 0, 1) \
    X(RESET, 0, 1, 1) \
    X(MUXOUT_LD_SEL, 0, 2, 1) \
    X(FCAL_EN, 0, 3, 1) \
    X(FCAL_LPFD_ADJ, 0, 5, 2) \
    X(FCAL_HPFD_ADJ, 0, 7, 2) \
    X(OUT_MUTE, 0, 9, 1) \
    X(VCO_PHASE_SYNC_EN, 0, 14, 1) \
    X(RAMP_EN, 0, 15, 1) \
    X(CAL_CLK_DIV, 1, 0, 2) \
    X(DOBUF_OVRD, 7, 14, 1) \
    X(VCO_CAPCTRL_FORCE, 8, 11, 1) \
    X(VCO_DACISET_FORCE, 8, 14, 1) \
    X(OSC_2X, 9, 12, 1) \
    X(MULT, 10, 7, 5) \
    X(PLL_R, 11, 4, 8) \
    X(PLL_R_PRE, 12, 0, 12) \
    X(CP_EN, 13, 14, 1) \
    X(CP_IUP, 14, 4, 3) \
    X(CP_IDN, 14, 9, 3) \
    X(VCO_DACISET, 16, 0, 9) \
    X(VCO_DACISET_STRT, 17, 0, 9) \
    X(VCO_CAPCTRL, 19, 0, 8) \
    X(VCO_SEL_FORCE, 20, 10, 1) \
    X(VCO_SEL, 20, 11, 3) \
    X(VCO_SEL_START, 20, 14, 1) \
    X(PLL_N_18_16, 34, 0, 3) \
    X(PLL_N, 36, 0, 16) \
    X(PFD_DLY_SEL, 37, 8, 6) \
    X(MASH_SYNC_EN, 37, 15, 1) \
    X(PLL_DEN_31_16, 38, 0, 16) \
    X(PLL_DEN, 39, 0, 16) \
    X(MASH_SEED_31_16, 40, 0, 16) \
    X(MASH_SEED, 41, 0, 16) \
    X(PLL_NUM_31_16, 42, 0, 16) \
    X(PLL_NUM, 43, 0, 16) \
    X(MASH_ORDER, 44, 0, 3) \
    X(MASH_RESET_N, 44, 5, 1) \
    X(OUTA_PD, 44, 6, 1) \
    X(OUTB_PD, 44, 7, 1) \
    X(OUTA_PWR, 44, 8, 6) \
    X(OUTB_PWR, 45, 0, 6) \
    X(OUT_ISEL, 45, 9, 2) \
    X(OUTA_MUX, 45, 11, 2) \
    X(OUTB_MUX, 46, 0, 2) \
    X(LD_TYPE, 59, 0, 1) \
    X(LD_DLY, 60, 0, 16) \
    X(MASH_RST_CNT_31_16, 69, 0, 16) \
    X(MASH_RST_CNT, 70, 0, 16) \
    X(SYSREF_REPEAT, 71, 2, 1) \
    X(SYSREF_EN, 71, 3, 1) \
    X(SYSREF_PULSE, 71, 4, 1) \
    X(SYSREF_DIV_PRE, 71, 5, 3) \
    X(SYSREF_DIV, 72, 0, 11) \
    X(JESD_DAC1_CTRL, 73, 0, 6) \
    X(JESD_DAC2_CTRL, 73, 6, 6) \
    X(JESD_DAC3_CTRL, 74, 0, 6) \
    X(JESD_DAC4_CTRL, 74, 6, 6) \
    X(SYSREF_PULSE_CNT, 74, 12, 4) \
    X(CHDIV, 75, 6, 5) \
    X(VCO_CAPCODE_START, 78, 0, 1) \
    X(VCO_CAPCODE, 78, 1, 8) \
    X(QUICK_RECAL_EN, 78, 9, 1) \
    X(RB_VCO_SEL, 110, 5, 3) \
    X(RB_LD_VTUNE, 110, 9, 2) \
    X(RB_VCO_CAPCTRL, 111, 0, 8) \
    X(RB_VCO_DACISET, 112, 0, 9)
// clang-format on

enum Field : std::uint8_t {
#define KVX_LMX2594_ENUM(name, reg, start, width) name,
    KVX_LMX2594_FIELDS(KVX_LMX2594_ENUM)
#undef KVX_LMX2594_ENUM
        kFieldCount
};

// The chip number of the override file.
inline constexpr std::int32_t kDevice = 2594;
// R0..R109 are written; R110..R112 are read-only read-back registers.
inline constexpr int kWritableRegisters = 110;
inline constexpr int kRegisterCount = 113;

inline constexpr std::array<FieldDescriptor, kFieldCount> kFields = {{
#define KVX_LMX2594_ROW(name, reg, start, width) {#name, reg, start, width},
    KVX_LMX2594_FIELDS(KVX_LMX2594_ROW)
#undef KVX_LMX2594_ROW
}};

// What the driver stages at construction, R0 first.
inline constexpr std::array<std::uint16_t, kWritableRegisters> kDefaultImage = {
    0x211C, 0x080B, 0x0500, 0x0642, 0x0A43, 0x00C8, 0xC802, 0x40B2, 0x2000, 0x0604,  // R0..R9
    0x10D8, 0x0018, 0x5007, 0x4000, 0x1A50, 0x064F, 0x0080, 0x00FA, 0x0064, 0x27B7,  // R10..R19
    0xE04C, 0x0401, 0x0001, 0x007C, 0x071A, 0x0624, 0x0DB0, 0x0002, 0x0488, 0x2108,  // R20..R29
    0x2108, 0x43E8, 0x0393, 0x1E21, 0x0000, 0x0004, 0x004C, 0x0404, 0x0000, 0x0140,  // R30..R39
    0x0000, 0x0000, 0x0000, 0x00A0, 0x1FA3, 0xC0C0, 0x07FF, 0x0300, 0x0300, 0x4180,  // R40..R49
    0x0000, 0x0080, 0x0820, 0x0000, 0x0000, 0x0000, 0x0000, 0x0020, 0x8001, 0x0001,  // R50..R59
    0x03E8, 0x00BC, 0x00AF, 0x0000, 0x1388, 0x0000, 0x01F4, 0x0000, 0x03E8, 0x0000,  // R60..R69
    0x0000, 0x0081, 0x0000, 0x003F, 0x0000, 0x0800, 0x0000, 0x0000, 0x0000, 0x004C,  // R70..R79
    0xCCCC, 0x0000, 0x0A00, 0x0000, 0x0001, 0xBF00, 0x0000, 0x0001, 0xD800, 0x0000,  // R80..R89
    0x0001, 0xEC00, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0888, 0x0400, 0x0000,  // R90..R99
    0x0000, 0x0011, 0x3F00, 0x0000, 0x0000, 0x0021, 0x0000, 0x0000, 0x0000, 0x0000,  // R100..R109
};

}  // namespace KVX_API::lmx2594
