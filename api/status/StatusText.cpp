// Status code texts. The table is the interface: every text is returned letter for letter.
#include "kvx_status.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "api/status/StatusText.hpp"
#include "toolbelt/Log.hpp"

namespace {

// One row of the table: a code and the text returned for it. The rows are compile-time constants,
// which lets the order and size checks below run during the build instead of at start-up.
struct Entry {
    // The search key. It compares as a plain integer, so what counts for a row's place is the
    // numeric value the header gives the name, not the name's spelling or its grouping with
    // related errors.
    ReturnStatus code;
    // Points at a string literal, which lives as long as the process. statusText hands this
    // pointer out directly, so callers neither free it nor need to copy it to keep it.
    const char* text;
};

// Keyed by the names of kvx_status.h; sorted by code for the binary search below.
constexpr Entry kTexts[] = {
    {errorNotImplemented, "Not Implemented"},
    {noError, "No Error"},
    {errorNotConnected, "Not Connected"},
    {errorIncompatibleFirmware, "Incompatible Firmware"},
    {errorBootLoaderNotRunning, "Boot loader not running"},
    {errorTooManyBootLoadersConnected, "Please connect only one boot loader"},
    {errorRebootFailure, "Failed to reboot instrument"},
    {errorGNSSNotInstalled, "GNSS Not Installed"},
    {errorGNSSNotEnabled, "GNSS Not Enabled"},
    {errorPOSTFailureFPGALoad, "Device internal HW configuration failure"},
    {errorPOSTFailureHiPower, "USB port power insufficient for device"},
    {errorPOSTFailureI2C, "Device internal control bus test failure"},
    {errorPOSTFailureGPIF, "Device internal data bus test failure"},
    {errorPOSTFailureUsbSpeed, "Device failed to connect as USB 3.0"},
    {errorPOSTDiagFailure, "Device failed a POST diagnostic test"},
    {errorPOSTFailure3P3VSense, "Device missing required voltage"},
    {errorPOSTLinkFailure, "USB Link failure"},
    {errorBufferAllocFailed, "Memory buffer allocation failed"},
    {errorParameter, "Parameter Error"},
    {errorDataNotReady, "Data Not Ready"},
    {errorParameterTraceLength, "Trace length parameter error"},
    {errorMeasurementNotEnabled, "Measurement not enabled"},
    {errorSpanIsLessThanRBW, "Span setting is less than RBW setting"},
    {errorFrequencyOutOfRange, "Frequency out of range error"},
    {errorStreamADCToDiskFileOpen, "Failure to open ADC streaming data file"},
    {errorStreamADCToDiskAlreadyStreaming, "Cannot change ADC file streaming parameters while streaming is active"},
    {errorStreamADCToDiskBadPath, "Nonexistant path or insufficient privileges to open file in specified path"},
    {errorStreamADCToDiskThreadFailure, "ADC streaming to disk thread failure"},
    {errorStreamedFileInvalidHeader, "Streamed file has incorrect or missing header information"},
    {errorStreamedFileOpenFailure, "Streamed file has had an error while opening"},
    {errorStreamingOperationNotSupported, "Streaming operation is not supported"},
    {errorStreamingFastForwardTimeInvalid, "Invalid fast forward streaming time"},
    {errorStreamingInvalidParameters, "Invalid Playback parameter value(s)"},
    {errorStreamingEOF, "Playback reached End Of File"},
    {errorIFStreamBufferTimeout, "IF Streaming acquisition buffer read timed-out"},
    {errorIFStreamNotEnabled, "IF Streaming is not enabled"},
    {errorIQStreamInvalidFileDataType, "Data type not supported for file output"},
    {errorIQStreamFileOpenFailed, "IQ Stream output file open failed"},
    {errorIQStreamBandwidthOutOfRange, "IQ Stream Bandwidth Out Of Range"},
    {errorIQStreamNotEnabled, "IQ Streaming is not enabled"},
    {errorTimeout, "Timeout Error"},
    {errorTransfer, "Transfer Error"},
    {errorFileOpen, "Opening File"},
    {errorFailed, "Failed"},
    {errorCRC, "CRC Error"},
    {errorChangeToFlashMode, "Changing to Flash Mode"},
    {errorChangeToRunMode, "Changing to Run Mode"},
    {errorNumaException, "Error occurred in Numa"},
    {errorOscUnlockLocal, "Local oscillator did not achieve lock"},
    {errorExternalReferenceNotEnabled, "External Reference Not Enabled"},
    {errorLogFailed, "Failed to retrieve log messages"},
    {errorRegisterIO, "Failed to access hardware"},
    {errorFileRead, "Failed to read file"},
    {errorConsumerNotActive, "Swept consumer not active"},
    {errorDisconnectedDeviceRemoved, "Device disconnected - device removed"},
    {errorDisconnectedDeviceNodeChangedAndRemoved, "Device disconnected - device node changed and removed"},
    {errorDisconnectedTimeoutWaitingForADcData, "Device disconnected - timeout waiting for acquisition data"},
    {errorDisconnectedIOBeginTransfer, "Device disconnected - device I/O begin transfer error"},
    {errorOperationNotSupportedInSimMode, "Operation not allowed when not connected to hardware"},
    {errorDisconnectedIOFinishTransfer, "Device disconnected - device I/O finish transfer error"},
    {errorFPGAConfigureFailure, "Failure while configuring FPGA"},
    {errorCalCWNormFailure, "errorCalCWNormFailure"},
    {errorSystemAppDataDirectory, "errorSystemAppDataDirectory"},
    {errorFileCreateMRU, "errorFileCreateMRU"},
    {errorDeleteUnsuitableCachePath, "errorDeleteUnsuitableCachePath"},
    {errorUnableToSetFilePermissions, "errorUnableToSetFilePermissions"},
    {errorCreateCachePath, "errorCreateCachePath"},
    {errorCreateCachePathBoost, "errorCreateCachePathBoost"},
    {errorCreateCachePathStd, "errorCreateCachePathStd"},
    {errorCreateCachePathGen, "errorCreateCachePathGen"},
    {errorBufferLengthTooSmall, "errorBufferLengthTooSmall"},
    {errorRemoveCachePath, "errorRemoveCachePath"},
    {errorGetCachingDirectoryBoost, "errorGetCachingDirectoryBoost"},
    {errorGetCachingDirectoryStd, "errorGetCachingDirectoryStd"},
    {errorGetCachingDirectoryGen, "errorGetCachingDirectoryGen"},
    {errorInconsistentFileSystem, "errorInconsistentFileSystem"},
    {errorCalConfigHeaderWrite, "Cal Config Header Write"},
    {errorCalConfigDataWrite, "Cal Config Data Write"},
    {errorCalConfigHeaderRead, "Cal Config Header Read"},
    {errorCalConfigDataRead, "Cal Config Data Read"},
    {errorCalConfigErase, "Cal Config Erase"},
    {errorCalConfigFileSize, "Cal Config File Size"},
    {errorInvalidCalibConstantFileFormat, "Invalid Calib Constant File Format"},
    {errorMismatchedCalibConstantsSize, "Mismatched Calib Constant Size"},
    {errorCalConfigInvalid, "Cal Configuration Invalid"},
    {errorFlashFileSystemUnexpectedSize, "errorFlashFileSystemUnexpectedSize"},
    {errorFlashFileSystemNotMounted, "errorFlashFileSystemNotMounted"},
    {errorFlashFileSystemOutOfRange, "errorFlashFileSystemOutOfRange"},
    {errorFlashFileSystemIndexNotFound, "errorFlashFileSystemIndexNotFound"},
    {errorFlashFileSystemReadErrorCRC, "errorFlashFileSystemReadErrorCRC"},
    {errorFlashFileSystemReadFileMissing, "errorFlashFileSystemReadFileMissing"},
    {errorFlashFileSystemCreateCacheIndex, "errorFlashFileSystemCreateCacheIndex"},
    {errorFlashFileSystemCreateCachedDataFile, "errorFlashFileSystemCreateCachedDataFile"},
    {errorFlashFileSystemUnsupportedFileSize, "errorFlashFileSystemUnsupportedFileSize"},
    {errorFlashFileSystemInsufficentSpace, "errorFlashFileSystemInsufficentSpace"},
    {errorFlashFileSystemInconsistentState, "errorFlashFileSystemInconsistentState"},
    {errorFlashFileSystemTooManyFiles, "errorFlashFileSystemTooManyFiles"},
    {errorFlashFileSystemImportFileNotFound, "errorFlashFileSystemImportFileNotFound"},
    {errorFlashFileSystemImportFileReadError, "errorFlashFileSystemImportFileReadError"},
    {errorFlashFileSystemImportFileError, "errorFlashFileSystemImportFileError"},
    {errorFlashFileSystemFileNotFoundError, "errorFlashFileSystemFileNotFoundError"},
    {errorFlashFileSystemReadBufferTooSmall, "errorFlashFileSystemReadBufferTooSmall"},
    {errorFlashWriteFailure, "errorFlashWriteFailure"},
    {errorFlashReadFailure, "errorFlashReadFailure"},
    {errorFlashFileSystemBadArgument, "errorFlashFileSystemBadArgument"},
    {errorFlashFileSystemCreateFile, "errorFlashFileSystemCreateFile"},
    {errorArchiveDirectoryNotFound, "errorArchiveDirectoryNotFound"},
    {errorArchiveDirectoryNotWriteable, "errorArchiveDirectoryNotWriteable"},
    {errorArchiveWriteFile, "errorArchiveWriteFile"},
    {errorArchiveGenerateFilename, "errorArchiveGenerateFilename"},
    {errorArchiveBoost, "errorArchiveBoost"},
    {errorArchiveStd, "errorArchiveStd"},
    {errorArchiveGeneric, "errorArchiveGeneric"},
    {errorMonitoringNotSupported, "Monitoring not available on this device"},
    {errorAuxDataNotAvailable,
     "Requested aux data from embdedded device not available or not being actively monitored at this time"},
    {errorBatteryCommFailure, "Unable to communicate with battery"},
    {errorBatteryChargerCommFailure, "Unable to communicate with battery charger"},
    {errorBatteryNotPresent, "errorBatteryNotPresent"},
    {errorPathIsFile, "Specified path is a file, not a directory"},
    {errorPathNotDirectory, "Path is not a valid directory"},
    {errorPathDoesNotExist, "Path doesn't exist"},
    {errorCannotOpenLogFile, "Cannot open log file"},
    {errorCannotOpenLimitFile, "Cannot open limit file"},
    {errorVersionInfo, "Cannot retrieve error information"},
    {error112MHzAlignmentSignalLevelTooLow, "112 MHz alignment signal level too low"},
    {error10MHzAlignmentSignalLevelTooLow, "10 MHz alignment signal level too low"},
    {errorInvalidCalibration, "Invalid Calibration"},
    {errorNormalizationCacheInvalid, "Normalization Cache Invalid"},
    {errorInvalidAlignmentCache, "Invalid Alignment Cache"},
    {errorLockExtRefAfterAlignment, "Unable to lock to external frequency reference after alignment"},
    {errorTriggerSystem, "errorTriggerSystem"},
    {errorVNAUnsupportedConfiguration, "errorVNAUnsupportedConfiguration"},
    {errorMFCHWNotPresent, "MFC HW Not Present"},
    {errorMFCWriteCalFile, "Error writing MFC calibration file"},
    {errorMFCReadCalFile, "Error reading MFC calibration file"},
    {errorMFCFileFormatError, "MFC file format error encountered"},
    {errorMFCFlashCorruptDataError, "MFC Flash corrupt data"},
    {errorADCOverrange, "errorADCOverrange"},
    {errorOscUnlock, "errorOscUnlock"},
    {errorNotSupported, "Command is not supported by this instrument."},
    {errorPlaceholder, "Placeholder Error"},
};

// Compares each row with the one before it and fails on the first pair that does not rise. Equal
// codes fail too, so a duplicate is caught as well as a misplaced row: codes 5, 7, 7 stop at the
// second pair, since 7 >= 7. Being constexpr, it can serve as the condition of the static_assert
// below.
constexpr bool sortedUnique()
{
    // Starts at 1 because each step looks back at row i - 1; starting at 0 would read before the
    // table.
    for (std::size_t i = 1; i < std::size(kTexts); ++i)
        if (kTexts[i - 1].code >= kTexts[i].code)
            return false;
    // Reached only when every neighbouring pair rises, which by transitivity puts the whole table
    // in strictly rising order.
    return true;
}
// The binary search in statusText relies on this order; with a row out of place it could miss
// codes that are in the table. A new row therefore goes where its numeric value belongs, and
// renumbering codes in the header can also stop the build here until the rows are moved to match.
static_assert(sortedUnique(), "status table must be sorted by code");
// Pins the number of rows, so a row dropped by accident stops the build; the order check alone
// would not notice, as the remaining rows would still rise. Adding or removing a code on purpose
// means changing this number in the same edit. Swapping one code for another keeps the count and
// passes.
static_assert(std::size(kTexts) == 141);

// The fallback for codes without a row. Like the table's texts it has static storage, so
// statusText can return it under the same lifetime rule. It has no row of its own, so statusCount
// and statusCodeAt do not include it.
constexpr const char kUnknown[] = "no error message implemented!";

}  // namespace

namespace KVX_API {

// Finds the row by binary search and returns its text, or the fallback when no row has exactly
// this code. The result is never null, so a caller can print it without a check. It takes a plain
// integer rather than the enum, so values that name no status are legal input and simply end in
// the fallback. The table is constant, so the lookup itself changes no state; only a miss has a
// side effect, the log line.
const char* statusText(std::int32_t status)
{
    // One past the last row: the search returns it when every code is below the requested one, so
    // it must be tested for and never dereferenced.
    const auto* end = std::end(kTexts);
    // Yields the first row whose code is not less than status, which is not necessarily a match.
    // With codes 10, 20, 30, a status of 20 lands on 20, 25 lands on 30, and 31 gives end. The
    // comparison takes the row first and the sought code second, the argument order lower_bound
    // requires. For 141 rows it needs at most eight comparisons.
    const auto* it =
        std::lower_bound(std::begin(kTexts), end, status, [](const Entry& e, std::int32_t c) { return e.code < c; });
    // The end test has to come first, as it guards the read of it->code. The equality test then
    // rejects the next larger code that the search returns for a gap in the numbering.
    if (it != end && it->code == status)
        return it->text;
    // Each lookup of an unlisted code logs again, with nothing to suppress repeats, so a caller
    // polling with such a code adds a line every time.
    KVX_LOG(LOG_ERROR, "*** ERRROR ReturnStatus %d (no text message)", status);
    return kUnknown;
}

// The upper bound for walking the table with statusCodeAt: valid indexes run from 0 to one less
// than this, 140 with the present 141 rows.
std::size_t statusCount() { return std::size(kTexts); }

// Gives the codes in rising order, because it reads the sorted table by position. An index past
// the end yields 0 instead of reading outside the table, and a negative value converted to the
// unsigned index becomes huge and takes the same path. The 0 does not itself say that the index
// was out of range, so callers should bound their loop by statusCount. Passing a listed code to
// statusText always finds its row, so the two together can enumerate every code with its text.
std::int32_t statusCodeAt(std::size_t index) { return index < std::size(kTexts) ? kTexts[index].code : 0; }

}  // namespace KVX_API

// The C entries (StatusTextEntries.cpp) take the code as the int a C caller passes.
static_assert(std::is_same_v<std::underlying_type_t<ReturnStatus>, int>);
