/* The bits of the shared log's option mask (SetCurrentOptionMask and GetCurrentOptionMask
   in kvx_api.h). Each switches an engineering behaviour on for every process that shares
   the log (the same settings root) until it is cleared; the mask starts as
   OPT_LOG_DELTA_TIMESTAMPS_BIT alone. The engineering files they name are listed in the
   README. Usable from C and C++. */
#ifndef KVX_OPTIONS_H
#define KVX_OPTIONS_H

#include <stdint.h>

/* Log lines carry the time since the previous line. */
#define OPT_LOG_DELTA_TIMESTAMPS_BIT (UINT64_C(1) << 0)
#define OPT_PLOT_VNA_RESULTS_BIT (UINT64_C(1) << 1)
#define OPT_VNA_MATLAB_BIT (UINT64_C(1) << 2)
#define OPT_SIM_MFC_32GHz_BIT (UINT64_C(1) << 3)
#define OPT_PAUSE_OSC_UNLOCK_BIT (UINT64_C(1) << 4)
/* Look for the most recently used instrument first. */
#define OPT_LIMIT_USB_SEARCH_MRU_BIT (UINT64_C(1) << 5)
/* Skip the board probes at connect. */
#define OPT_MINIMAL_CONNECT_BIT (UINT64_C(1) << 6)
#define OPT_ALLOW_CONNECT_ALL_MODELS_BIT (UINT64_C(1) << 7)
#define OPT_FORCE_MFC_IF_SW2_BIT (UINT64_C(1) << 8)
#define OPT_FORCE_LO1_MFC_EN_BIT (UINT64_C(1) << 9)
#define OPT_DISABLE_INTERNAL_LO1_BIT (UINT64_C(1) << 10)
#define OPT_PROTOTYPE_IF2_SETTINGS_VGA16_BIT (UINT64_C(1) << 11)
#define OPT_FORCE_BYPASS_LO1_FILTER_PATH_BIT (UINT64_C(1) << 12)
#define OPT_EXTRA_4DB_TO_ADC_OVERRANGE_BIT (UINT64_C(1) << 13)
#define OPT_PROTOTYPE_IF2_SETTINGS_VGA18_BIT (UINT64_C(1) << 14)
#define OPT_PROTOTYPE_IF2_SETTINGS_VGA20_BIT (UINT64_C(1) << 15)
#define OPT_PAUSE_WHEN_UNABLE_TO_TUNE_CF_BIT (UINT64_C(1) << 16)
#define OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES_BIT (UINT64_C(1) << 17)
#define OPT_BYPASS_CAL_TEMP_ADJUSTMENT_BIT (UINT64_C(1) << 18)
#define OPT_BYPASS_LO1_POWERDOWN_BIT (UINT64_C(1) << 19)
#define OPT_BYPASS_LO2_POWERDOWN_BIT (UINT64_C(1) << 20)
#define OPT_BYPASS_TUNING_BIT (UINT64_C(1) << 21)
/* 500/600: read the self-test limit file EST_Limits.csv at connect. */
#define OPT_ALLOW_POST_LIMITS_FILE_BIT (UINT64_C(1) << 22)
/* 500/600 below board revision 11: run the qualification LO1 clock rates. */
#define OPT_FORCE_QUAL_LO1_CLOCK_BIT (UINT64_C(1) << 23)
#define DUMP_LOG_ON_RETRY_STATUS_0_BIT (UINT64_C(1) << 24)
#define DISABLE_WRITE_REGISTER_OVERLAPPED_BIT (UINT64_C(1) << 25)
#define OPT_FX3_PROFILE_BIT (UINT64_C(1) << 41)
#define OPT_VNA_UNCAL_MSMT_BIT (UINT64_C(1) << 42)
/* Connect even when the instrument reports errors. */
#define OPT_IGNORE_ERRORS_ON_CONNECT_BIT (UINT64_C(1) << 43)
/* Write the loaded calibration tables as engineering files. */
#define OPT_DUMP_CAL_DATA_BIT (UINT64_C(1) << 44)
/* Note LO lock failures in a debug file. */
#define OPT_DEBUG_FILES_BIT (UINT64_C(1) << 45)
/* Do not load the calibration constants. */
#define OPT_BYPASS_CAL_FILES_BIT (UINT64_C(1) << 46)
#define OPT_BYPASS_SHUTDOWN_BIT (UINT64_C(1) << 47)
#define OPT_PAUSE_DIAGS_ON_EACH_ACQ_BIT (UINT64_C(1) << 48)
#define OPT_BYPASS_REBOOT_ON_CONNECT_BIT (UINT64_C(1) << 49)
/* Connect and measure with missing or invalid calibration data. */
#define OPT_ALLOW_INVALID_CAL_DATA_BIT (UINT64_C(1) << 50)
#define OPT_FORCE_MSMT_CONFIG_CHANGE_BIT (UINT64_C(1) << 51)
#define OPT_VNA_ENABLE_LO1_OFS_BIT (UINT64_C(1) << 52)
#define OPT_VNA_BYPASS_IBS_AVOIDANCE_BIT (UINT64_C(1) << 53)
/* Read the IF override engineering file. */
#define OPT_USE_IF_OVERRIDES_BIT (UINT64_C(1) << 54)
/* Skip the power-on self test at connect. */
#define OPT_BYPASS_POST_BIT (UINT64_C(1) << 55)
#define OPT_AUTO_STEP_CONTINUOUS_MODE_BIT (UINT64_C(1) << 56)
/* An external signal generator stands in for LO1 (engineering file). */
#define OPT_USE_EXTERNAL_LO1_BIT (UINT64_C(1) << 57)
/* Read the second-LO register engineering files. */
#define OPT_USE_LO2_REG_FILES_BIT (UINT64_C(1) << 58)
#define OPT_PAUSE_ADC_OVERRANGE_BIT (UINT64_C(1) << 59)
#define OPT_BYPASS_CHANNEL_CORR_BIT (UINT64_C(1) << 60)
#define OPT_BYPASS_CW_ADJUST_BIT (UINT64_C(1) << 61)
/* Read the LO override engineering files. */
#define OPT_USE_LO_OVERRIDES_BIT (UINT64_C(1) << 62)
#define OPT_LO1REF_MANUAL_CTRL_BIT (UINT64_C(1) << 63)

#endif /* KVX_OPTIONS_H */
