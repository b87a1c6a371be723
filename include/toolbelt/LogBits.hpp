/*
 * Assigns the 64-bit mask constants by which callers select log categories and engineering
 * options, and declares the table that ties bit numbers to printable names. A LOG_ constant goes
 * to KVX_LOG or GlobalLogger::isSetCurrentLogMask, an option constant to LogOption or
 * isSetCurrentOptionMask. Both masks have the same C++ type, so the compiler accepts a constant of
 * one kind where the other is meant. The current masks live in memory shared by the processes of a
 * user, so programs built with different values here would read the same set bit as different
 * categories.
 */
#pragma once
// Names and mask values of the log-mask and option-mask bits.
//
// Mapped bit numbers address one bit by number: log bit b is b (0..63), option bit b
// is 100 + b (100..163); names of the third group (no mask of their own) are 200 + b.
#include <cstdint>

#include "kvx_options.h"

namespace KVX_API {

// One row of the name table. The mapped number of a row is group * 100 + bit, so {1, 5} is 105 and
// {2, 24} is 224. Numbers of group 2 lie outside the ranges 0..63 and 100..163 that the logger's
// calls for setting, clearing and testing one bit accept.
struct MappedLogBit {
    std::uint32_t group;  // 0 log mask, 1 option mask, 2 name only
    // Bit position within the 64-bit mask, not a mask value. To build the mask, shift a 64-bit one
    // by it, since positions reach 63.
    std::uint32_t bit;
    // Plain pointer that the row does not own, so the text has to live as long as the table.
    const char* name;
};

// GlobalLogger::getLogStats reports a bit-name table version to its callers.
inline constexpr std::uint32_t kMappedLogBitTableVersion = 26;
// Equals the number of mask constants below: 49 log bits (0..47 and 63), 49 options and 11 names
// of the third group. The count is also the array bound: surplus initialisers do not compile,
// while missing ones leave zeroed rows that read as group 0, bit 0 with a null name. Change it
// together with the rows.
inline constexpr std::uint32_t kMappedLogBitCount = 109;
extern const MappedLogBit MappedLogBitTable[kMappedLogBitCount];

// 0x7219 has bits 0, 3, 4, 9, 12, 13 and 14 set: LOG_ERROR, LOG_MESSAGE, LOG_EVENT,
// LOG_CONNECTION, LOG_LOLOCK, LOG_FFS and LOG_RETRY. Keep it in step if one of those bits moves,
// because the number is not built from the constants.
inline constexpr std::uint64_t kDefaultLogMask = 0x7219;
// Only option bit 0, mapped number 100, is set.
inline constexpr std::uint64_t kDefaultOptionMask = 0x1;

// Log mask (GlobalLogger::isSetCurrentLogMask / logMessage).
inline constexpr std::uint64_t LOG_ERROR = 1ull << 0;
// Off in kDefaultLogMask, whose lowest hex digit 9 sets bits 0 and 3 only.
inline constexpr std::uint64_t LOG_STRONGBOX = 1ull << 1;
inline constexpr std::uint64_t LOG_TRACE = 1ull << 2;
inline constexpr std::uint64_t LOG_MESSAGE = 1ull << 3;
inline constexpr std::uint64_t LOG_EVENT = 1ull << 4;
inline constexpr std::uint64_t LOG_FRAMEID = 1ull << 5;
inline constexpr std::uint64_t LOG_TRANSACTION = 1ull << 6;
inline constexpr std::uint64_t LOG_USBCTRL = 1ull << 7;
inline constexpr std::uint64_t LOG_USBDETAIL = 1ull << 8;
inline constexpr std::uint64_t LOG_CONNECTION = 1ull << 9;
inline constexpr std::uint64_t LOG_USBFLASH = 1ull << 10;
inline constexpr std::uint64_t LOG_HW = 1ull << 11;
inline constexpr std::uint64_t LOG_LOLOCK = 1ull << 12;
inline constexpr std::uint64_t LOG_FFS = 1ull << 13;
inline constexpr std::uint64_t LOG_RETRY = 1ull << 14;
inline constexpr std::uint64_t LOG_SETTINGS = 1ull << 15;
inline constexpr std::uint64_t LOG_LO_DETAIL = 1ull << 16;
inline constexpr std::uint64_t LOG_REGISTER = 1ull << 17;
inline constexpr std::uint64_t LOG_VNA = 1ull << 18;
inline constexpr std::uint64_t LOG_BATT_ADC = 1ull << 19;
inline constexpr std::uint64_t LOG_AUX_DATA = 1ull << 20;
inline constexpr std::uint64_t LOG_CHAN_CORR = 1ull << 21;
inline constexpr std::uint64_t LOG_LO_AUTOCAL = 1ull << 22;
inline constexpr std::uint64_t LOG_CONNECTION_ISSUES = 1ull << 23;
inline constexpr std::uint64_t LOG_CAL = 1ull << 24;
inline constexpr std::uint64_t LOG_CAL_DETAIL = 1ull << 25;
inline constexpr std::uint64_t LOG_DIAG = 1ull << 26;
inline constexpr std::uint64_t LOG_LO2 = 1ull << 27;
inline constexpr std::uint64_t LOG_VNA_DETAIL = 1ull << 28;
inline constexpr std::uint64_t LOG_MEAS_MNGR = 1ull << 29;
inline constexpr std::uint64_t LOG_AUTOSTEP_Q = 1ull << 30;
// The ull suffix matters from here on. With a 32-bit int, 1 << 31 would be negative and widen to
// 0xFFFFFFFF80000000, selecting bits 31 to 63 at once; shifts by 32 or more would be undefined.
inline constexpr std::uint64_t LOG_CAL_DATA = 1ull << 31;
inline constexpr std::uint64_t LOG_DIAG_TIMING = 1ull << 32;
inline constexpr std::uint64_t LOG_REF_CALC = 1ull << 33;
inline constexpr std::uint64_t LOG_CF = 1ull << 34;
inline constexpr std::uint64_t LOG_REFOSC = 1ull << 35;
inline constexpr std::uint64_t LOG_APPLY_CAL = 1ull << 36;
inline constexpr std::uint64_t LOG_SWEEP_TIME = 1ull << 37;
inline constexpr std::uint64_t LOG_CHAN_CORR_TIME = 1ull << 38;
inline constexpr std::uint64_t LOG_IQ_ADC_POWER = 1ull << 39;
inline constexpr std::uint64_t LOG_LMX_DETAIL = 1ull << 40;
inline constexpr std::uint64_t LOG_AUTOSTEP_FINISHED_IQ = 1ull << 41;
inline constexpr std::uint64_t LOG_SWEPT_IQ = 1ull << 42;
inline constexpr std::uint64_t LOG_ABS_TIME_TRIGGER = 1ull << 43;
inline constexpr std::uint64_t LOG_ADF4155_DETAIL = 1ull << 44;
inline constexpr std::uint64_t LOG_REFFREQ_DETAIL = 1ull << 45;
inline constexpr std::uint64_t LOG_IQCONSUMER = 1ull << 46;
inline constexpr std::uint64_t LOG_IQSTREAMCONSUMER = 1ull << 47;
// The top bit of the mask, standing apart from the run that ends at 47. Bits 48 to 62 have no
// constant here, yet LOG_ALL_BUT_ERROR includes them.
inline constexpr std::uint64_t LOG_SLEEP = 1ull << 63;

// Every log bit but LOG_ERROR and LOG_STRONGBOX: the logger's own lines.
inline constexpr std::uint64_t LOG_ALL_BUT_ERROR = 0xFFFFFFFFFFFFFFFCull;

// Names of the third group. They share bit numbers with the log bits above and have
// no mask of their own; the values select the same bits of the log mask.
inline constexpr std::uint64_t LOG_ACQUISITION = 1ull << 24;
// Same value as LOG_CAL_DETAIL, so turning on either name turns on both; a test of the mask cannot
// tell which was meant.
inline constexpr std::uint64_t LOG_NIOP_TIMING = 1ull << 25;
// Bit 26 is passed over, so LOG_DIAG shares its bit with no name of this group.
inline constexpr std::uint64_t LOG_ALIGN = 1ull << 27;
inline constexpr std::uint64_t LOG_OPENCLOP_DETAIL = 1ull << 28;
inline constexpr std::uint64_t LOG_MEMOP_DETAIL = 1ull << 29;
inline constexpr std::uint64_t LOG_DISKOP_DETAIL = 1ull << 30;
inline constexpr std::uint64_t LOG_GPUBUFFER = 1ull << 31;
inline constexpr std::uint64_t LOG_SPANSR_CONV = 1ull << 32;
inline constexpr std::uint64_t LOG_MEMOP_MT_MEMCPY = 1ull << 33;
// Bit 34 is passed over too, which leaves LOG_CF without a second name.
inline constexpr std::uint64_t LOG_TRIGGERS = 1ull << 35;
inline constexpr std::uint64_t LOG_TIMING = 1ull << 36;

// Option mask (GlobalLogger::isSetCurrentOptionMask); the values are kvx_options.h's.
inline constexpr std::uint64_t OPT_LOG_DELTA_TIMESTAMPS = OPT_LOG_DELTA_TIMESTAMPS_BIT;
// The _BIT values are taken over without a shift, so each must already be a mask, not a position:
// a plain 3 would select bits 0 and 1 instead of bit 3.
inline constexpr std::uint64_t OPT_PLOT_VNA_RESULTS = OPT_PLOT_VNA_RESULTS_BIT;
inline constexpr std::uint64_t OPT_VNA_MATLAB = OPT_VNA_MATLAB_BIT;
inline constexpr std::uint64_t OPT_SIM_MFC_32GHz = OPT_SIM_MFC_32GHz_BIT;
inline constexpr std::uint64_t OPT_PAUSE_OSC_UNLOCK = OPT_PAUSE_OSC_UNLOCK_BIT;
inline constexpr std::uint64_t OPT_LIMIT_USB_SEARCH_MRU = OPT_LIMIT_USB_SEARCH_MRU_BIT;
inline constexpr std::uint64_t OPT_MINIMAL_CONNECT = OPT_MINIMAL_CONNECT_BIT;
inline constexpr std::uint64_t OPT_ALLOW_CONNECT_ALL_MODELS = OPT_ALLOW_CONNECT_ALL_MODELS_BIT;
inline constexpr std::uint64_t OPT_FORCE_MFC_IF_SW2 = OPT_FORCE_MFC_IF_SW2_BIT;
inline constexpr std::uint64_t OPT_FORCE_LO1_MFC_EN = OPT_FORCE_LO1_MFC_EN_BIT;
inline constexpr std::uint64_t OPT_DISABLE_INTERNAL_LO1 = OPT_DISABLE_INTERNAL_LO1_BIT;
// The VGA16, VGA18 and VGA20 settings are separate constants rather than values of one field, so
// nothing here keeps a mask from combining them.
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA16 = OPT_PROTOTYPE_IF2_SETTINGS_VGA16_BIT;
inline constexpr std::uint64_t OPT_FORCE_BYPASS_LO1_FILTER_PATH = OPT_FORCE_BYPASS_LO1_FILTER_PATH_BIT;
inline constexpr std::uint64_t OPT_EXTRA_4DB_TO_ADC_OVERRANGE = OPT_EXTRA_4DB_TO_ADC_OVERRANGE_BIT;
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA18 = OPT_PROTOTYPE_IF2_SETTINGS_VGA18_BIT;
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA20 = OPT_PROTOTYPE_IF2_SETTINGS_VGA20_BIT;
inline constexpr std::uint64_t OPT_PAUSE_WHEN_UNABLE_TO_TUNE_CF = OPT_PAUSE_WHEN_UNABLE_TO_TUNE_CF_BIT;
inline constexpr std::uint64_t OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES = OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES_BIT;
inline constexpr std::uint64_t OPT_BYPASS_CAL_TEMP_ADJUSTMENT = OPT_BYPASS_CAL_TEMP_ADJUSTMENT_BIT;
inline constexpr std::uint64_t OPT_BYPASS_LO1_POWERDOWN = OPT_BYPASS_LO1_POWERDOWN_BIT;
inline constexpr std::uint64_t OPT_BYPASS_LO2_POWERDOWN = OPT_BYPASS_LO2_POWERDOWN_BIT;
inline constexpr std::uint64_t OPT_BYPASS_TUNING = OPT_BYPASS_TUNING_BIT;
inline constexpr std::uint64_t OPT_ALLOW_POST_LIMITS_FILE = OPT_ALLOW_POST_LIMITS_FILE_BIT;
inline constexpr std::uint64_t OPT_FORCE_QUAL_LO1_CLOCK = OPT_FORCE_QUAL_LO1_CLOCK_BIT;
// This constant and the next lack the OPT_ prefix but belong to the option mask; tested against
// the log mask they would select an unrelated category.
inline constexpr std::uint64_t DUMP_LOG_ON_RETRY_STATUS_0 = DUMP_LOG_ON_RETRY_STATUS_0_BIT;
inline constexpr std::uint64_t DISABLE_WRITE_REGISTER_OVERLAPPED = DISABLE_WRITE_REGISTER_OVERLAPPED_BIT;
inline constexpr std::uint64_t OPT_FX3_PROFILE = OPT_FX3_PROFILE_BIT;
inline constexpr std::uint64_t OPT_VNA_UNCAL_MSMT = OPT_VNA_UNCAL_MSMT_BIT;
inline constexpr std::uint64_t OPT_IGNORE_ERRORS_ON_CONNECT = OPT_IGNORE_ERRORS_ON_CONNECT_BIT;
inline constexpr std::uint64_t OPT_DUMP_CAL_DATA = OPT_DUMP_CAL_DATA_BIT;
inline constexpr std::uint64_t OPT_DEBUG_FILES = OPT_DEBUG_FILES_BIT;
inline constexpr std::uint64_t OPT_BYPASS_CAL_FILES = OPT_BYPASS_CAL_FILES_BIT;
inline constexpr std::uint64_t OPT_BYPASS_SHUTDOWN = OPT_BYPASS_SHUTDOWN_BIT;
inline constexpr std::uint64_t OPT_PAUSE_DIAGS_ON_EACH_ACQ = OPT_PAUSE_DIAGS_ON_EACH_ACQ_BIT;
inline constexpr std::uint64_t OPT_BYPASS_REBOOT_ON_CONNECT = OPT_BYPASS_REBOOT_ON_CONNECT_BIT;
inline constexpr std::uint64_t OPT_ALLOW_INVALID_CAL_DATA = OPT_ALLOW_INVALID_CAL_DATA_BIT;
inline constexpr std::uint64_t OPT_FORCE_MSMT_CONFIG_CHANGE = OPT_FORCE_MSMT_CONFIG_CHANGE_BIT;
inline constexpr std::uint64_t OPT_VNA_ENABLE_LO1_OFS = OPT_VNA_ENABLE_LO1_OFS_BIT;
inline constexpr std::uint64_t OPT_VNA_BYPASS_IBS_AVOIDANCE = OPT_VNA_BYPASS_IBS_AVOIDANCE_BIT;
inline constexpr std::uint64_t OPT_USE_IF_OVERRIDES = OPT_USE_IF_OVERRIDES_BIT;
inline constexpr std::uint64_t OPT_BYPASS_POST = OPT_BYPASS_POST_BIT;
inline constexpr std::uint64_t OPT_AUTO_STEP_CONTINUOUS_MODE = OPT_AUTO_STEP_CONTINUOUS_MODE_BIT;
inline constexpr std::uint64_t OPT_USE_EXTERNAL_LO1 = OPT_USE_EXTERNAL_LO1_BIT;
inline constexpr std::uint64_t OPT_USE_LO2_REG_FILES = OPT_USE_LO2_REG_FILES_BIT;
inline constexpr std::uint64_t OPT_PAUSE_ADC_OVERRANGE = OPT_PAUSE_ADC_OVERRANGE_BIT;
inline constexpr std::uint64_t OPT_BYPASS_CHANNEL_CORR = OPT_BYPASS_CHANNEL_CORR_BIT;
inline constexpr std::uint64_t OPT_BYPASS_CW_ADJUST = OPT_BYPASS_CW_ADJUST_BIT;
inline constexpr std::uint64_t OPT_USE_LO_OVERRIDES = OPT_USE_LO_OVERRIDES_BIT;
inline constexpr std::uint64_t OPT_LO1REF_MANUAL_CTRL = OPT_LO1REF_MANUAL_CTRL_BIT;

}  // namespace KVX_API
