"""Operation lists of the two service interfaces the back-ends receive.

The order of each list is the slot order of the interface; both the interface
headers and the recording fakes are generated from it (gen_service_interfaces.py).
Each entry: (result, name, [(type, name), ...], flags). flags: 'const' for a
const member function.
"""

T = {
    'u8': 'std::uint8_t', 'u16': 'std::uint16_t', 'u32': 'std::uint32_t', 'u64': 'std::uint64_t',
    'i32': 'std::int32_t', 'i64': 'std::int64_t', 'f32': 'float', 'f64': 'double',
}


def ty(t):
    for k, v in T.items():
        t = t.replace(k + '*', v + '*').replace(k + '&', v + '&')
        if t == k or t.startswith(k + ' ') or t == 'const ' + k:
            t = t.replace(k, v)
    return t


def op(ret, name, *params, flags=''):
    ps = []
    for p in params:
        t, n = p.rsplit(' ', 1)
        ps.append((ty(t.strip()), n))
    return (ty(ret), name, ps, flags)


S = 'Status'

DATA_MANAGER = [
    op('const char*', 'GetErrorString', 'Status code'),
    op(S, 'RetrievePathToFlashFile', 'u32 area', 'wchar_t* path', 'u32 capacity', 'const char* name'),
    op('f64', 'GetDeviceTemperature'),
    op(S, 'GetDeviceFamily', 'u32* family'),
    op(S, 'GetAPIVersion', 'char* text'),
    op(S, 'GetFirmwareVersion', 'u8* major', 'u8* minor'),
    op(S, 'GetFPGAVersion', 'u8* major', 'u8* minor'),
    op(S, 'GetHWVersion', 'u8* version'),
    op(S, 'GetDeviceSerialNumberString', 'std::string& out'),
    op(S, 'GetDeviceSerialNumber', 'std::wstring& out'),
    op(S, 'GetDeviceNomenclatureString', 'std::string& out'),
    op(S, 'GetDeviceNomenclature', 'std::wstring& out'),
    op('f64', 'GetSampleGainScalingFactor', 'bool refresh'),
    op(S, 'GetIQBandwidth', 'f64* bandwidth'),
    op(S, 'SetMFCSerialNumber', 'std::string serial'),
    op(S, 'SetIQBandwidth', 'f64 bandwidth'),
    op(S, 'SetTriggerMode', 'u32 mode'),
    op(S, 'SetTriggerPositionPercent', 'f64 percent'),
    op(S, 'SetIQRecordLength', 'u32 samples'),
    op(S, 'Run', 'int prepareOnly'),
    op(S, 'PrepareForRun'),
    op(S, 'StartFrameTransfer'),
    op(S, 'Stop'),
    op(S, 'GetIQHeader', 'IQHeader* header'),
    op(S, 'GetIQAcqInfo', 'IQAcquisitionInfo* info'),
    op(S, 'GetIQData', 'Numa::VecCplx32& out', 'int length'),
    op(S, 'WaitForIQDataReady', 'int timeoutMs', 'bool* ready'),
    op(S, 'FinishedIQData'),
    op(S, 'GetIFSamples', 'f32* out', 'int start', 'int length'),
    op(S, 'WaitForVNADataReady', 'u32 timeoutMs', 'bool* ready'),
    op(S, 'SetCenterFreq', 'f64 cf', 'bool donotSwapIQ', 'f64 digitalIF'),
    op(S, 'GetCenterFreq', 'f64* cf'),
    op(S, 'SetCenterFreq', 'f64 cf'),
    op(S, 'SetCenterFreqInternal', 'f64 cf'),
    op(S, 'GetReferenceLevel', 'f64* level'),
    op(S, 'SetReferenceLevel', 'f64 level'),
    op(S, 'GetExternalRefEnable', 'bool* enabled'),
    op(S, 'SetFrequencyReferenceSource', 'u32 source'),
    op(S, 'GetFrequencyReferenceSource', 'u32* source'),
    op(S, 'SetExternalRefEnable', 'bool enable'),
    op(S, 'SetInternalReferenceOut', 'bool enable'),
    op(S, 'GetInternalReferenceOut', 'bool* enabled'),
    op(S, 'GetADCSampleRate', 'f64* rate'),
    op(S, 'SetPreampEnable', 'bool enable'),
    op(S, 'GetInputEnable', 'bool* enabled'),
    op(S, 'SetInputEnable', 'bool enable'),
    op(S, 'GetPreampEnable', 'bool* enabled'),
    op(S, 'GetAttenuatorStepSize', 'f32* step'),
    op(S, 'GetRFAttenuator', 'f64* atten'),
    op(S, 'SetRFAttenuator', 'f64 atten'),
    op(S, 'GetAutoAttenuationMode', 'bool* on'),
    op(S, 'SetAutoAttenuationMode', 'bool on'),
    op(S, 'GetSignalPathOptimizationMode', 'u32* mode'),
    op(S, 'SetSignalPathOptimizationMode', 'u32 mode'),
    op(S, 'GetOverTemperatureStatus', 'bool* over'),
    op(S, 'RunAlignment'),
    op(S, 'IsAlignmentNeeded', 'bool* needed'),
    op(S, 'IsAligned', 'bool* aligned'),
    op(S, 'SetAlignmentTemperature', 'f64 celsius'),
    op(S, 'SetAlignmentStatus', 'u32 status'),
    op(S, 'IsWarmedUp', 'bool* warm'),
    op(S, 'IsRealignmentDue', 'bool* due'),
    op(S, 'IsTemperatureOutsideAlignmentWindow', 'bool* outside'),
    op(S, 'SetAlignmentTime', 'const u64* ticks'),
    op(S, 'EraseCalConfig', 'u32 block'),
    op(S, 'SetFlashProductInfoData', 'const char* model', 'const char* productSerial',
       'const char* boardSerial', 'const char* options'),
    op(S, 'GetFlashProductInfoData', 'char* model', 'char* productSerial', 'char* boardSerial',
       'char* options', 'int length'),
    op(S, 'SetFlashProductInfoItem', 'u32 index', 'const char* text'),
    op(S, 'GetFlashProductInfoItem', 'u32 index', 'char* text', 'int size'),
    op(S, 'AddFlashFile', 'u32 area', 'const wchar_t* path', 'const char* name', 'u8 flag'),
    op(S, 'MountFlash', 'u32 area', 'bool format'),
    op(S, 'GetTgBridgeEnable', 'bool* enabled'),
    op(S, 'SetTgBridgeEnable', 'bool enable'),
    op(S, 'SetTgBridgeSelect', 'u32 path'),
    op(S, 'GetTgBridgeSelect', 'u32* path'),
    op(S, 'SetTgAttenuation', 'f64 atten'),
    op(S, 'GetTgAttenuation', 'f64* atten'),
    op(S, 'GetTgEnable', 'bool* enabled'),
    op(S, 'SetTgEnable', 'bool enable'),
    op(S, 'SetTgEnableChangeCallback', 'TgEnableChangeCallback callback'),
    op(S, 'GetTgOutputLevel', 'f64* level'),
    op(S, 'SetTgOutputLevel', 'f64 level'),
    op(S, 'SetTgOutputLevelInternal', 'f64 level'),
    op(S, 'GetTgFreq', 'f64* freq'),
    op(S, 'SetTgFreq', 'f64 freq'),
    op(S, 'SetTgSweepParams', 'f64 start', 'f64 stop', 'u32 points', 'u32 dwellUs'),
    op(S, 'TgSweepRun'),
    op(S, 'TgSweepStop'),
    op(S, 'SweptIQSetConfig', 'bool enable', 'SweptIQConfig* config'),
    op(S, 'PrepareHwForSweptIQAcquisition', 'std::unique_ptr<MeasurementConfigBase>& config',
       'i64* adcRecordLength', 'i64* preTriggerSamples', 'f64 centerFreq', 'f64 iqBandwidth',
       'i64 iqRecordLength', 'u16 retryStatusBits', 'bool* changed'),
    op(S, 'SweptIQStartAcquisitions', 'const std::vector<double>& frequencies', 'u64 index'),
    op(S, 'GetSweptIQResultCount', 'u32* count'),
    op(S, 'ResetSweptIQ'),
    op(S, 'RunSweptIQPass'),
    # The sweep's readers expect the list's first step next; a sweep under way from another
    # step is stopped, so that the next run starts it from the first.
    op(S, 'RewindSweptIQ'),
    op(S, 'TakeSweptIQResult', 'u32 argument'),
    op(S, 'SetSweptIQMode', 'u32 mode'),
    op(S, 'GetSweptIQMode', 'u32* mode'),
    op(S, 'SetEnableVnaMode', 'bool enable'),
    op(S, 'GetEnableVnaMode', 'bool* enabled'),
    op(S, 'TuneVNAPoint', 'f64 freq', 'u32 configuration'),
    op(S, 'AcquireVNAData', 'std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs',
       'u16 settle', 'u16 pauseUs', 'u32 frames'),
    op(S, 'SetVNAAcquisitionConfigs', 'const Numa::VecReal64& frequencies', 'u32 samplesPerPoint',
       'u16 settleUs', 'u32 windowType'),
    op(S, 'ResetVNAAcquisitions'),
    op(S, 'GetVNAResult', 'u16* statusBits', 'f64* frequency', 'f64* tgFrequency', 'std::complex<double>* value'),
    op(S, 'GetVNAResultCount', 'u32* count'),
    op(S, 'GetVNAMinMaxFreq', 'f64* minFreq', 'f64* maxFreq'),
    op(S, 'GetVNAFreqResolution', 'f64* resolution'),
    op(S, 'SetTgFlatnessCorrection', 'bool enable'),
    op('bool', 'GetTgFlatnessCorrection'),
    op('u8', 'GetSimulationMode'),
    op(S, 'GetGNSSEnable', 'bool* enabled'),
    op(S, 'SetGNSSEnable', 'bool enable'),
    op(S, 'GetGNSSAntennaPower', 'bool* on'),
    op(S, 'SetGNSSAntennaPower', 'bool on'),
    op(S, 'SendGNSSControlMessage', 'const char* text', 'u32 timeoutUs'),
    op(S, 'RetrieveGNSSDataMessage', 'char* buffer', 'i32 size', 'u32 timeoutUs'),
    op(S, 'ResetGNSSIO', 'bool reset'),
    op('void', 'ResetCachedValues', 'f64 centerFreq', 'f64 refLevel'),
    op('void', 'SetCalibrationInProgress', 'bool inProgress'),
    op('bool', 'IsCalibrationInProgress'),
    op('VersionTriple', 'GetDataFileVersion'),
    op('void', 'SetLO1FreqEx', 'f64 lo1', 'f64 cf', 'bool writeAllRegisters'),
    op('void', 'SetLO1Freq', 'f64 lo1'),
    op('f64', 'GetLO1Freq'),
    op('cHW*', 'GetHW'),
    op('const cHW*', 'GetHW', flags='const'),
    op('RFControlBase*', 'GetRFControl'),
    op('const RFControlBase*', 'GetRFControl', flags='const'),
    op('RFControlBase*', 'GetRFControlBase'),
    op('const RFControlBase*', 'GetRFControlBase', flags='const'),
    op('CalibrationBase*', 'GetCalibration'),
    op('const CalibrationBase*', 'GetCalibration', flags='const'),
    op('IQConsumer*', 'GetIQConsumer'),
    op('SweptConsumer*', 'GetSweptConsumer'),
    op('kvx::usb::Device*', 'GetUSBDevice'),
    op('cUSBControlBase*', 'GetUSBControl'),
    op('MeasurementManager*', 'GetMeasurementManager'),
    op('DiagnosticsBase*', 'GetDiagnostics'),
    op('DataManagerProduct*', 'GetDataManagerProduct'),
    op('KVXVersionInfo*', 'GetVersionInfo'),
    op('VNAMeas*', 'GetVNAMeas'),
    op('const VNAMeas*', 'GetVNAMeas', flags='const'),
    op(S, 'SetExternalGainIndB', 'f64 gain'),
    op(S, 'SetExternalCorrectionTables', 'const ExternalCorrectionTable* table1',
       'const ExternalCorrectionTable* table2', 'const ExternalCorrectionTable* table3'),
    # What a data-file header records of the connection.
    op('bool', 'IsConnected'),
    op('u32', 'TriggerMode', flags='const'),
    op('u32', 'TriggerSource', flags='const'),
    op('u32', 'TriggerTransition', flags='const'),
    op('f64', 'IFPowerTriggerLevel', flags='const'),
    op('f64', 'AcquisitionDelay', flags='const'),
    op('f64', 'DigitalIFOfReplay', flags='const'),
    op(S, 'GetTimestampRate', 'u64* rate'),
    op(S, 'GetReferenceTimeSource', 'u32* source'),
    op(S, 'GetReferenceTime', 'i64* seconds', 'u64* nanoseconds', 'u64* timestamp'),
    # What an alignment or a self test gives back to the client (common/client_settings.hpp).
    op('u32', 'IQRecordLength', flags='const'),
    op('f64', 'TriggerPositionPercent', flags='const'),
]


def rf_pairs(*names, kind='bool'):
    out = []
    for n in names:
        if n.startswith('Set'):
            out.append(op('void', n, f'{kind} value'))
        else:
            out.append(op(kind, n))
    return out


def sg(*settings):
    """Set then Get for each setting."""
    names = []
    for s in settings:
        names += ['Set' + s, 'Get' + s]
    return rf_pairs(*names)


def gs(*settings):
    """Get then Set for each setting."""
    names = []
    for s in settings:
        names += ['Get' + s, 'Set' + s]
    return rf_pairs(*names)


RF_CONTROL = [
    op('void', 'InitializeProduct', 'u32 family'),
    op('u32', 'GetProductFamily'),
    op('void', 'Shutdown'),
    op('u8', 'GetPCBRevision'), op('u32', 'GetFX3Version'), op('bool', 'QueryExtendedBoard'),
    op('bool', 'IsMFCPresent'), op('bool', 'IsMFC18GHzModule'), op('i32', 'GetLOType'),
    op('u32', 'GetProjectCode'), op('u32', 'QueryPCBRevision'), op('bool', 'QueryHighBandInstalled'),
    op('bool', 'QueryTGInstalled'), op('u32', 'GetFWMajorRev'), op('u32', 'GetFWMinorRev'),
    op('u64', 'GetFPGASerial'), op('u32', 'QueryFX3Version'), op('bool', 'IsPCBRevision3OrLater'),
    op('bool', 'IsAutoStepSupported'),
    op('u8', 'GetWaitForLockStatus'), op('u16', 'GetWaitForLockValue'),
    *sg('ExtRefSelect'),
    op('bool', 'TGLocked'), op('bool', 'LO2Locked'), op('bool', 'LO1Locked', 'bool checkTg', 'bool checkLO1Clock'),
    op('bool', 'LO1Locked'), op('bool', 'LO1VcoLocked'), op('bool', 'RefClkLocked'),
    op('bool', 'RefClkLockedSticky'), op('bool', 'LO1ClockLocked'), op('bool', 'LO1ClockLockedSticky'),
    *sg('TGLockEn', 'LO2LockEn', 'LO1LockEn', 'LO1ClockLockEn', 'RefClkLockEn'),
    *rf_pairs('SetLO1ClockEnable'),
    *rf_pairs('GetReferenceCountOverflow', 'GetReferenceCountDone'),
    *sg('ReferenceCountStart', 'ReferenceCountEnable', '28VoltOutputEnable', '28VoltPowerEnable'),
    op('i32', 'ReadControlLine', 'u32 id', 'u32* state'),
    op('i32', 'ReadControlLines', 'const u32* ids', 'u32* states', 'u32 count'),
    op('i32', 'WriteControlLine', 'u32 id', 'u32 state'),
    op('i32', 'WriteControlLines', 'const u32* ids', 'const u32* states', 'u32 count'),
    *sg('LFAmpEnable', 'HBAmpEnable', 'MEAmpEnable', 'PreampEnable', 'InputEnable', 'PreampSelect',
        'NrmSourceSelect', 'NrmSourceEnable', '20dBAttenSelect', '20dBAttenEnable', '5VEn', '3_3VEn',
        'LFPathPowerUp', 'LFPathEnable'),
    op('void', 'ResetFreqBandCache'),
    op('void', 'SetFreqBandSelect', 'i32 band'),
    op('void', 'SetFreqBandSelect', 'FilterBandType band'),
    op('u32', 'GetFreqBandSelect'),
    *sg('DisableRefToLO1', 'FirstMixerEnable'),
    op('void', 'SetFirstIFSelect', 'FirstIFPathType path'), op('bool', 'GetFirstIFSelect'),
    *sg('LO1OutEnable', 'LO1Power', 'IFPowerMode', 'IFPathEnable', 'LO2Enable', 'SecondMixerEnable',
        'IFPathSelect', 'HighIFEnable', 'LowIFEnable', 'LO1SynthEnable'),
    *gs('LO2LowFreqPowerEnable', 'IFAmp3Enable', 'LO2HighFreqPowerEnable'),
    *sg('IFAmpEnable', 'IFAmpLowPowerMode'),
    *gs('NarrowIFFilterInputSelectNarrow', 'NarrowIFFilterOutputSelectWide', 'MFCIFSW2SelectMFC',
        'TGBandHighbandSelect', 'TGMBHBSourceHighbandSelect'),
    op('u32', 'GetTGBridgeSelect'), op('void', 'SetTGBridgeSelect', 'u32 path'),
    *gs('TGBridgeEnable', 'NarrowTGLoopBWFilterEnable', 'TGCrossover'),
    op('bool', 'GetTGEnableSetting'), op('bool', 'GetTGEnable'), op('void', 'SetTGEnable', 'bool value'),
    op('void', 'StartTGVcoReadback'), op('u32', 'GetTGVcoReadback'),
    *sg('TGVNASelect'),
    *gs('LO1ClockBypass', 'IF2LowSelect', 'FilterSelect2_4', 'Filter2_4OutSelect4', 'Filter2_4InSelect2',
        'Filter1_3OutSelect1', 'Filter1_3InSelect3', 'LO2RFHighbandSelect'),
    op('u32', 'GetLO1RfOutput'), op('void', 'SetLO1RfOutput', 'u32 value'),
    *gs('LO1RFLowbandSelect', 'RFLowPathSelect', 'MEAmpSelect', 'BridgeSwitchSelect', 'InputSwitchSelect'),
    op('void', 'StartLO1VcoReadback'), op('u32', 'GetLO1VcoReadback'),
    *gs('PRBSOutputDisable', 'PRBSHiResEnable', 'PRBSEnable', 'Norm125MHzSelect', 'Norm10MHzEnable',
        'InternalReferenceOut', 'NormPRBSReset'),
    op('void', 'SetSPITimeout', 'u16 timeout'), op('u64', 'GetFPGaTimeStamp'), op('u32', 'GetFrameID'),
    op('bool', 'CheckIfBusyGPIF'),
    op('u32', 'GetDigitalPathDelaySamples'),
    *gs('SelGps1PpsMode'),
    op('u32', 'GetTriggerMode'), op('void', 'SetTriggerMode', 'u32 mode'),
    *sg('IFPowerComputation'),
    op('void', 'SetTriggerTransition', 'u32 transition'), op('u32', 'GetTriggerTransition'),
    op('void', 'SetTriggerSource', 'u32 source'), op('u32', 'GetTriggerSource'),
    *sg('1PPsEnable', 'DataInv'),
    op('iADC*', 'GetADC'), op('iADC*', 'GetMonitorADC1'), op('iADC*', 'GetMonitorADC2'),
    op('iADC*', 'GetMonitorADC3'), op('iADC*', 'GetMonitorADC4'), op('iADC*', 'GetMonitorADC5'),
    op('iTempSense*', 'GetTempSensor'), op('iTempSense*', 'GetMFCTempSensor'),
    op('iDAC*', 'GetRefOscDAC'), op('iDAC*', 'GetAuxDAC'), op('iDAC*', 'GetDualDAC'),
    op('iLO*', 'GetLO1'), op('iLO*', 'GetLO1ClockSynth'), op('iLO*', 'GetPLL'), op('iLO*', 'GetLO2'),
    op('iLO*', 'GetTGLO'), op('iGain*', 'GetIFGain'), op('iGain*', 'GetLFGain'),
    op('iAttenuator*', 'GetIFAttenuator'), op('iAttenuator*', 'GetRFAttenuator'),
    op('iAttenuator*', 'GetRFAttenuator2'), op('iAttenuator*', 'GetRF1dBAttenuator'),
    op('iVoltSense*', 'GetVoltageMonitor'), op('iCGen*', 'GetCGen'), op('iLO*', 'GetExternalSigGen'),
    op('void', 'PauseMicroseconds', 'u32 microseconds'), op('void', 'ResetSyncScratchPad'),
    op('void', 'SynchronizedSleep', 'u32 milliseconds'),
    *sg('LO2RFLowbandSelect', 'LO1Clock2Disable', 'LO1ClockInHighFreqPathSelect', 'LO1OutFilteredPathSelect',
        'LO1OutMFCPathSelect'),
    op('i32', 'GetMFCBoardRevision'), op('bool', 'ProbeMFC18GHzModulePresent'), op('f64', 'GetMFCFPGAVersion'),
    *sg('MFCPathSelect', 'MFCPowerSuppliesEnable'),
    op('void', 'SetMFC10dBEnable', 'bool enable', 'bool force'), op('bool', 'GetMFC10dBEnable'),
    *sg('MFC10dBEnable2', 'MFC10dBEnable3', 'MFCHighBandSelect', 'MFCPreampEnable', 'MFCMEAmpEnable',
        'MFCLOAmpEnable', 'MFC20dBSwitchEnable', 'MFCPreampSwitchEnable'),
    op('void', 'SetMFC20dBThruPreampSwitchOut', 'u32 position'), op('u32', 'GetMFC20dBThruPreampSwitchOut'),
    op('void', 'SetMFC20dBThruPreampPath', 'u32 path'), op('u32', 'GetMFC20dBThruPreampPath'),
    op('void', 'SetMFCRFAttenuatorLevel', 'f64 dB'), op('f64', 'GetMFCRFAttenuatorLevel'),
    op('void', 'SetMfcPreselectorPath', 'u32 path'), op('u32', 'GetMfcPreselectorPath'),
    op('void', 'SetMFCMidEngineAmpFilterBandSelect', 'u32 band'), op('u32', 'GetMFCMidEngineAmpFilterBandSelect'),
    op('void', 'SetMfcLO1BandPath', 'u32 inputPath', 'i32 x2Path'),
    op('void', 'SetMfcLO1InputBandPath', 'u32 path'),
    op('void', 'BuildMfcLO1InputBandPathRegValue', 'i32 path', 'u32* value'),
    op('u32', 'GetMfcLO1InputBandPath'),
    op('void', 'SetMfcLO1X2BandPath', 'u32 path'),
    op('void', 'BuildMfcLO1X2BandPathRegValues', 'i32 path', 'u32* first', 'u32* second'),
    op('u32', 'GetMfcLO1X2BandPath'),
    op('void', 'SetMFCLOControlDAC', 'u16 code'), op('u16', 'GetMFCLOControlDAC'),
    op('bool', 'GetFreqBandSwitchInfo', 'i32 band', 'u32* bandIndex', 'u8* second'),
    op('void', 'SetFrameDescriptor', 'u16 id'), op('cControlRegisters*', 'GetControlRegisters'),
    op('void', 'openTransaction'), op('void', 'closeTransaction'), op('void', 'discardTransaction'),
    op('u32', 'readRegister', 'u32 address'),
    op('bool', 'readRegisters', 'RegisterPair* pairs', 'i32 count', 'bool keepTransaction'),
    op('void', 'writeRegister', 'u32 address', 'u32 value'),
    op('u32', 'readRegisterField', 'u32 reg', 'const RegisterField& field'),
    op('void', 'writeRegisterField', 'u32 reg', 'const RegisterField& field', 'u32 value'),
    op('void', 'spiWriteRegisterQueue', 'u8 chipId', 'u16 chipSelectMask', 'const std::vector<std::uint32_t>& words'),
    op('void', 'WriteScratchPadDouble', 'u32 word', 'f64 value'),
    op('f64', 'ReadScratchPadDouble', 'u16 word'),
    op('void', 'WriteScratchPadU16', 'u32 word', 'u16 value'),
    op('u16', 'ReadScratchPadU16', 'u32 word'),
    op('void', 'WriteTestRegister', 'u16 value'), op('u32', 'ReadTestRegister'),
    op('f64', 'ReadTemp'),
    op('bool', 'IsHardwareReadbackEnabled'), op('bool', 'GetFX3Log'),
    op('void', 'WriteScratchPadDoubleQueue', 'u32 word', 'f64 value'),
    op('void', 'WriteScratchPadU16Queue', 'u32 word', 'u16 value'),
    op('void', 'ClearScratchPadQueue'), op('void', 'CommitScratchPadQueue'),
    # The recursive hardware lock and the transaction state, for ScopedTransaction.
    op('void', 'LockHardware'), op('void', 'UnlockHardware'), op('bool', 'IsTransactionOpen'),
    # The connection object the RF control serves (null without one): the product layer
    # reaches the calibration object through it.
    op('DataManagerBase*', 'GetDataManager'),
]

# Base answers of RFControlBase that differ from the family rule (false / 0 / null).
RF_DEFAULTS = {
    'GetProductFamily': '3', 'GetLOType': '-1', 'ReadControlLine': '-1', 'ReadControlLines': '-1',
    'WriteControlLine': '-1', 'WriteControlLines': '-1', 'GetMFCBoardRevision': '-1',
    'GetTGBridgeSelect': '2', 'GetMfcLO1X2BandPath': '2', 'GetTriggerTransition': '1',
    'GetMFC20dBThruPreampSwitchOut': '1', 'GetMFC20dBThruPreampPath': '1', 'GetMfcPreselectorPath': '1',
    'GetControlRegisters': 'm_controlRegisters',
}

if __name__ == '__main__':
    print('DataManagerBase operations (with destructor):', len(DATA_MANAGER) + 1)
    print('RFControlBase operations (with destructor):', len(RF_CONTROL) + 1)
