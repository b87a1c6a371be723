/*
 * Expands one field list twice, into an enum of field indices and into a table of descriptors, so
 * that the two cannot drift apart. Each row places a field at bit 4 or above, which leaves the
 * register number intact, and ends within the 32-bit word. Code that programs the chip can use the
 * enum name as an index into kFields to find the register, start bit and width.
 */
#pragma once
// The ADF5355's register fields, named once: the field table whose row index is the field
// index of SetField and of the LO override file. The low four bits of every register word
// are its register number.
#include <array>
#include <cstdint>

#include "common/chip_interfaces.hpp"

namespace KVX_API::adf5355 {

// X(name, register, start bit, width)
#define KVX_ADF5355_FIELDS(X)                                                                                          \
    X(Int, 0, 4, 16)                                                                                                   \
    X(Prescaler, 0, 20, 1) X(VCOAutocal, 0, 21, 1) X(Frac1, 1, 4, 24) X(Mod2, 2, 4, 14) X(Frac2, 2, 18, 14)            \
        X(Phase, 3, 4, 24) X(PhaseAdjust, 3, 28, 1) X(PhaseResync, 3, 29, 1) X(SDLoadReset, 3, 30, 1)                  \
            X(CounterReset, 4, 4, 1) X(CPThreeState, 4, 5, 1) X(PowerDown, 4, 6, 1) X(PDPolarity, 4, 7, 1)             \
                X(MuxLogicLevel, 4, 8, 1) X(RefMode, 4, 9, 1) X(CPCurrent, 4, 10, 4) X(DoubleBuffer, 4, 14, 1)         \
                    X(RCounter, 4, 15, 10) X(RDivByTwo, 4, 25, 1) X(ReferenceDoubler, 4, 26, 1) X(MuxOut, 4, 27, 3)    \
                        X(OutputPower, 6, 4, 2) X(RfOutAEnable, 6, 6, 1) X(RfOutBEnable, 6, 10, 1) X(MTLD, 6, 11, 1)   \
                            X(BleedCurrent, 6, 13, 8) X(DividerSelect, 6, 21, 3) X(FeedbackSelect, 6, 24, 1)           \
                                X(NegativeBleed, 6, 29, 1) X(GatedBleed, 6, 30, 1) X(LockDetectMode, 7, 4, 1)          \
                                    X(FracNLDPrecision, 7, 5, 2) X(LockLossMode, 7, 7, 1) X(LDCycleCount, 7, 8, 2)     \
                                        X(VCOReadback, 7, 12, 3) X(LESync, 7, 25, 1) X(SynthLockTimeout, 9, 4, 5)      \
                                            X(ALCTimeout, 9, 9, 5) X(VCOBandTimeout, 9, 14, 10)                        \
                                                X(VCOBandDivision, 9, 24, 8) X(ADCEnable, 10, 4, 1)                    \
                                                    X(ADCConversion, 10, 5, 1) X(ADCClockDivider, 10, 6, 8)            \
                                                        X(VCORead, 10, 26, 3) X(VCOWrite, 10, 29, 3)                   \
                                                            X(VCOBand, 11, 4, 8) X(VCOBias, 11, 12, 4)                 \
                                                                X(VCOCore, 11, 16, 4)                                  \
                                                                    X(PhaseResyncDivider, 12, 16, 16)

// Values follow the row order from 0: Int is 0, Prescaler 1, VCOAutocal 2, Frac1 3. A row inserted
// in the middle renumbers those after it, so an override file written with the old indices would
// then set other fields.
enum Field : std::uint8_t {
// The enumerators are unscoped and share names with the ADF4155 list, where Frac1 is 2 and not 3;
// the namespace keeps them apart.
#define KVX_ADF5355_ENUM(name, reg, start, width) name,
    KVX_ADF5355_FIELDS(KVX_ADF5355_ENUM)
#undef KVX_ADF5355_ENUM
        kFieldCount
};

// Registers run from 0 to 12. Registers 5 and 8 have no row in the list, so they cannot be reached
// through a field index.
inline constexpr int kRegisterCount = 13;
// The chip number of the override file.
inline constexpr std::int32_t kDevice = 5355;

// kFieldCount sizes the array, so it has one descriptor per enumerator; kFields[VCOAutocal] is
// {"VCOAutocal", 0, 21, 1}.
inline constexpr std::array<FieldDescriptor, kFieldCount> kFields = {{
#define KVX_ADF5355_ROW(name, reg, start, width) {#name, reg, start, width},
    KVX_ADF5355_FIELDS(KVX_ADF5355_ROW)
#undef KVX_ADF5355_ROW
}};

}  // namespace KVX_API::adf5355
