#pragma once
// Names and mask values of the log-mask and option-mask bits.
//
// Mapped bit numbers address one bit by number: log bit b is b (0..63), option bit b
// is 100 + b (100..163); names of the third group (no mask of their own) are 200 + b.
#include <cstdint>

namespace KVX_API {

struct MappedLogBit {
    std::uint32_t group;  // 0 log mask, 1 option mask, 2 name only
    std::uint32_t bit;
    const char* name;
};

inline constexpr std::uint32_t kMappedLogBitTableVersion = 26;
inline constexpr std::uint32_t kMappedLogBitCount = 109;
extern const MappedLogBit MappedLogBitTable[kMappedLogBitCount];

inline constexpr std::uint64_t kDefaultLogMask = 0x7219;
inline constexpr std::uint64_t kDefaultOptionMask = 0x1;

// Log mask (GlobalLogger::isSetCurrentLogMask / logMessage).
inline constexpr std::uint64_t LOG_ERROR = 1ull << 0;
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
inline constexpr std::uint64_t LOG_SLEEP = 1ull << 63;

// Every log bit but LOG_ERROR and LOG_STRONGBOX: the logger's own lines.
inline constexpr std::uint64_t LOG_ALL_BUT_ERROR = 0xFFFFFFFFFFFFFFFCull;

// Names of the third group. They share bit numbers with the log bits above and have
// no mask of their own; the values select the same bits of the log mask.
inline constexpr std::uint64_t LOG_ACQUISITION = 1ull << 24;
inline constexpr std::uint64_t LOG_NIOP_TIMING = 1ull << 25;
inline constexpr std::uint64_t LOG_ALIGN = 1ull << 27;
inline constexpr std::uint64_t LOG_OPENCLOP_DETAIL = 1ull << 28;
inline constexpr std::uint64_t LOG_MEMOP_DETAIL = 1ull << 29;
inline constexpr std::uint64_t LOG_DISKOP_DETAIL = 1ull << 30;
inline constexpr std::uint64_t LOG_GPUBUFFER = 1ull << 31;
inline constexpr std::uint64_t LOG_SPANSR_CONV = 1ull << 32;
inline constexpr std::uint64_t LOG_MEMOP_MT_MEMCPY = 1ull << 33;
inline constexpr std::uint64_t LOG_TRIGGERS = 1ull << 35;
inline constexpr std::uint64_t LOG_TIMING = 1ull << 36;

// Option mask (GlobalLogger::isSetCurrentOptionMask).
inline constexpr std::uint64_t OPT_LOG_DELTA_TIMESTAMPS = 1ull << 0;
inline constexpr std::uint64_t OPT_PLOT_VNA_RESULTS = 1ull << 1;
inline constexpr std::uint64_t OPT_VNA_MATLAB = 1ull << 2;
inline constexpr std::uint64_t OPT_SIM_MFC_32GHz = 1ull << 3;
inline constexpr std::uint64_t OPT_PAUSE_OSC_UNLOCK = 1ull << 4;
inline constexpr std::uint64_t OPT_LIMIT_USB_SEARCH_MRU = 1ull << 5;
inline constexpr std::uint64_t OPT_MINIMAL_CONNECT = 1ull << 6;
inline constexpr std::uint64_t OPT_ALLOW_CONNECT_ALL_MODELS = 1ull << 7;
inline constexpr std::uint64_t OPT_FORCE_MFC_IF_SW2 = 1ull << 8;
inline constexpr std::uint64_t OPT_FORCE_LO1_MFC_EN = 1ull << 9;
inline constexpr std::uint64_t OPT_DISABLE_INTERNAL_LO1 = 1ull << 10;
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA16 = 1ull << 11;
inline constexpr std::uint64_t OPT_FORCE_BYPASS_LO1_FILTER_PATH = 1ull << 12;
inline constexpr std::uint64_t OPT_EXTRA_4DB_TO_ADC_OVERRANGE = 1ull << 13;
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA18 = 1ull << 14;
inline constexpr std::uint64_t OPT_PROTOTYPE_IF2_SETTINGS_VGA20 = 1ull << 15;
inline constexpr std::uint64_t OPT_PAUSE_WHEN_UNABLE_TO_TUNE_CF = 1ull << 16;
inline constexpr std::uint64_t OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES = 1ull << 17;
inline constexpr std::uint64_t OPT_BYPASS_CAL_TEMP_ADJUSTMENT = 1ull << 18;
inline constexpr std::uint64_t OPT_BYPASS_LO1_POWERDOWN = 1ull << 19;
inline constexpr std::uint64_t OPT_BYPASS_LO2_POWERDOWN = 1ull << 20;
inline constexpr std::uint64_t OPT_BYPASS_TUNING = 1ull << 21;
inline constexpr std::uint64_t OPT_ALLOW_POST_LIMITS_FILE = 1ull << 22;
inline constexpr std::uint64_t OPT_FORCE_QUAL_LO1_CLOCK = 1ull << 23;
inline constexpr std::uint64_t DUMP_LOG_ON_RETRY_STATUS_0 = 1ull << 24;
inline constexpr std::uint64_t DISABLE_WRITE_REGISTER_OVERLAPPED = 1ull << 25;
inline constexpr std::uint64_t OPT_FX3_PROFILE = 1ull << 41;
inline constexpr std::uint64_t OPT_VNA_UNCAL_MSMT = 1ull << 42;
inline constexpr std::uint64_t OPT_IGNORE_ERRORS_ON_CONNECT = 1ull << 43;
inline constexpr std::uint64_t OPT_DUMP_CAL_DATA = 1ull << 44;
inline constexpr std::uint64_t OPT_DEBUG_FILES = 1ull << 45;
inline constexpr std::uint64_t OPT_BYPASS_CAL_FILES = 1ull << 46;
inline constexpr std::uint64_t OPT_BYPASS_SHUTDOWN = 1ull << 47;
inline constexpr std::uint64_t OPT_PAUSE_DIAGS_ON_EACH_ACQ = 1ull << 48;
inline constexpr std::uint64_t OPT_BYPASS_REBOOT_ON_CONNECT = 1ull << 49;
inline constexpr std::uint64_t OPT_ALLOW_INVALID_CAL_DATA = 1ull << 50;
inline constexpr std::uint64_t OPT_FORCE_MSMT_CONFIG_CHANGE = 1ull << 51;
inline constexpr std::uint64_t OPT_VNA_ENABLE_LO1_OFS = 1ull << 52;
inline constexpr std::uint64_t OPT_VNA_BYPASS_IBS_AVOIDANCE = 1ull << 53;
inline constexpr std::uint64_t OPT_USE_IF_OVERRIDES = 1ull << 54;
inline constexpr std::uint64_t OPT_BYPASS_POST = 1ull << 55;
inline constexpr std::uint64_t OPT_AUTO_STEP_CONTINUOUS_MODE = 1ull << 56;
inline constexpr std::uint64_t OPT_USE_EXTERNAL_LO1 = 1ull << 57;
inline constexpr std::uint64_t OPT_USE_LO2_REG_FILES = 1ull << 58;
inline constexpr std::uint64_t OPT_PAUSE_ADC_OVERRANGE = 1ull << 59;
inline constexpr std::uint64_t OPT_BYPASS_CHANNEL_CORR = 1ull << 60;
inline constexpr std::uint64_t OPT_BYPASS_CW_ADJUST = 1ull << 61;
inline constexpr std::uint64_t OPT_USE_LO_OVERRIDES = 1ull << 62;
inline constexpr std::uint64_t OPT_LO1REF_MANUAL_CTRL = 1ull << 63;

}  // namespace KVX_API
