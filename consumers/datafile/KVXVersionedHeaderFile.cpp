/*
 * Defines the byte layout of the data file header and fills it from the connected instrument. The
 * constructor adds six clusters whose order and sizes fix every offset; they take 12,288 bytes,
 * and the base class pads the rest of the 16,384 with zeros. Update then overwrites the defaults
 * by cluster and item name, first the identity and versions, then the values that need a
 * connection. Reading and writing are left to the base class, which asks ReadFileFormat for the
 * version before it reads a cluster.
 */
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "numa/Vec.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "toolbelt/StringConversions.hpp"

namespace KVX_API {

namespace {
// The format versions at which clusters and items came in. An item marked v120 is left out of a
// 1.1.0 file and takes no bytes there.
constexpr VersionTriple v100 {1, 0, 0};
constexpr VersionTriple v110 {1, 1, 0};
constexpr VersionTriple v120 {1, 2, 0};
}  // namespace

// The order of the Add calls is the order in the file, and the last argument is the size in bytes.
// An item added at the end of its cluster with a newer version uses up padding and leaves the
// earlier offsets as they are; one added in the middle moves those behind it. The base class owns
// the clusters.
KVXVersionedHeaderFile::KVXVersionedHeaderFile(DataManagerBase* dataManager)
    : VersionedHeaderFile(kFormatVersion, kHeaderSize), dataManager_(dataManager)
{
    // Read once, so that the three time items start with the same value.
    const WallTime now = WallTime::Now();

    ItemCluster* id = AddCluster("FileID", v100, 512);
    id->Add<std::string>("File_ID", v100, "", 512);

    ItemCluster* ver = AddCluster("VersionInfo", v100, 512);
    // Stored in the byte order of the writing machine, so a reader of the other order sees
    // 0x78563412. FileID takes 512 bytes and this item 4, which puts File_Format at 516, the
    // offset ReadFileFormat relies on.
    ver->Add<std::uint32_t>("Endian_check", v100, 0x12345678u, 4);
    ver->Add<VersionTriple>("File_Format", v100, kFormatVersion, 4);
    ver->Add<VersionTriple>("API_SW_Version", v100, v100, 4);
    ver->Add<VersionTriple>("FX3_SW_Version", v100, v100, 4);
    ver->Add<VersionTriple>("FPGA_FW_Version", v100, v100, 4);
    ver->Add<std::string>("Device_SN", v100, "", 64);
    ver->Add<std::string>("Device_Nomenclature", v110, "KVX306", 32);

    ItemCluster* setup = AddCluster("InstrumentSetup", v100, 1024);
    setup->Add<double>("Reference_Level", v100, 0.0, 8);
    setup->Add<double>("RF_Center_Frequency", v100, 0.0, 8);
    setup->Add<double>("Device_Temperature", v100, 0.0, 8);
    setup->Add<bool>("Alignment_State", v100, false, 4);
    setup->Add<std::uint32_t>("Freq_Ref_State", v100, 0u, 4);
    setup->Add<std::uint32_t>("Trigger_Mode", v100, 0u, 4);
    setup->Add<std::uint32_t>("Trigger_Source", v100, 0u, 4);
    setup->Add<std::uint32_t>("Trigger_Transition", v100, 0u, 4);
    setup->Add<double>("Trigger_Level", v100, 0.0, 8);

    // The items take 104 bytes in format 1.0.0, 132 in 1.1.0 and 172 in 1.2.0. Padding brings each
    // to 1024, so SignalPath starts at the same offset in all three.
    ItemCluster* fmt = AddCluster("DataFormat", v100, 1024);
    fmt->Add<std::uint32_t>("File_Data_Type", v100, 161u, 4);
    fmt->Add<FileDataDescriptor>("File_Data_Descriptor", v100, FileDataDescriptor::Framed(), 24);
    fmt->Add<double>("Center_IF_Frequency", v100, 0.0, 8);
    fmt->Add<double>("Sample_Rate", v100, 112e6, 8);
    fmt->Add<double>("Bandwidth", v100, 40e6, 8);
    fmt->Add<bool>("File_Data_Corrected", v100, false, 4);
    fmt->Add<std::uint32_t>("Time_Type", v100, 0u, 4);
    fmt->Add<WallTime>("Wall_Time", v100, now, 28);
    fmt->Add<std::uint64_t>("Sample_Count", v100, 0ull, 8);
    fmt->Add<std::uint64_t>("Ticks_Per_Second", v100, 0ull, 8);
    fmt->Add<WallTime>("UTC_Time", v110, now, 28);
    fmt->Add<std::uint32_t>("RefTime_Source", v120, 0u, 4);
    fmt->Add<std::uint64_t>("Start_Timestamp", v120, 0ull, 8);
    fmt->Add<WallTime>("Start_WallTime", v120, now, 28);

    ItemCluster* path = AddCluster("SignalPath", v100, 1024);
    path->Add<double>("Sample_Gain_Scaling_Factor", v100, 0.0, 8);
    path->Add<double>("Signal_Path_Delay", v100, 0.0, 8);

    ItemCluster* cc = AddCluster("Channel_Correction", v100, 8192);
    // The value fills 4 of the 256 bytes, and the rest are written as zeros. Each table below is
    // 501 floats of 4 bytes, 2004 in all, which brings the cluster to 6272 of its 8192 bytes.
    cc->Add<std::uint32_t>("Channel_Correction_Type", v100, 3u, 256);
    cc->Add<std::uint32_t>("Number_Table_Entries", v100, 0u, 4);
    cc->Add<ChannelCorrectionTable>("Frequency_Table", v100, ChannelCorrectionTable {}, 2004);
    cc->Add<ChannelCorrectionTable>("Amplitude_Table", v100, ChannelCorrectionTable {}, 2004);
    cc->Add<ChannelCorrectionTable>("Phase_Table", v100, ChannelCorrectionTable {}, 2004);
}

KVXVersionedHeaderFile::~KVXVersionedHeaderFile() = default;

void KVXVersionedHeaderFile::Read(std::FILE* stream) { VersionedHeaderFile::Read(stream); }

void KVXVersionedHeaderFile::Write(std::FILE* stream) { VersionedHeaderFile::Write(stream); }

// The version decides which items are in the file, so it is taken from its fixed offset before any
// cluster is read.
VersionTriple KVXVersionedHeaderFile::ReadFileFormat(std::FILE* stream)
{
    VersionTriple v = v100;
    std::uint8_t b[4];
    // The build number is stored low byte first: the bytes 1, 2, 0, 0 give 1.2.0, and 1, 1, 5, 1
    // give 1.1.261.
    if (std::fseek(stream, kFileFormatOffset, SEEK_SET) == 0 && std::fread(b, 1, 4, stream) == 4)
        v = VersionTriple {b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8))};
    // Done after a failed read too, because the base class reads the clusters from the position
    // left here.
    std::fseek(stream, 0, SEEK_SET);
    return v;
}

// The results of Set are ignored on purpose of the format: an item absent at the current version,
// such as UTC_Time after a 1.0.0 file was read, is passed over without an error.
void KVXVersionedHeaderFile::Update()
{
    DataManagerBase* dm = dataManager_;
    const bool connected = dm != nullptr && dm->IsConnected();
    // Throws a plain int, so a handler has to catch int and not Status.
    auto require = [&](Status st) {
        if (st != 0)
            throw static_cast<int>(st);
    };
    auto connection = [&] {
        if (!connected)
            throw static_cast<int>(errorNotConnected);
    };

    Set<std::string>("FileID", "File_ID", kFileId);
    char api[100] = {};
    if (dm != nullptr)
        dm->GetAPIVersion(api);
    // ParseVersionTriple throws for an empty text, so without a data manager Update ends here with
    // only File_ID set.
    Set("VersionInfo", "API_SW_Version", ParseVersionTriple(api));

    // Major 1 and minor 7 become "V1.7" and then 1.7.0. Without a connection, or when the query
    // fails, the text stays empty and the parser throws std::invalid_argument, which ends Update.
    auto firmware = [&](Status (DataManagerBase::*get)(std::uint8_t*, std::uint8_t*)) {
        std::string text;
        std::uint8_t major = 0, minor = 0;
        if (connected && (dm->*get)(&major, &minor) == 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "V%d.%d", major, minor);
            text = buf;
        }
        return ParseVersionTriple(text);
    };
    Set("VersionInfo", "FX3_SW_Version", firmware(&DataManagerBase::GetFirmwareVersion));
    Set("VersionInfo", "FPGA_FW_Version", firmware(&DataManagerBase::GetFPGAVersion));

    std::string serial;
    if (connected) {
        std::wstring wide;
        if (dm->GetDeviceSerialNumber(wide) == 0)
            serial = wstring2string(wide).substr(0, 99);
    }
    Set("VersionInfo", "Device_SN", serial);
    // Unlike the serial number, which becomes empty when it cannot be read, the nomenclature keeps
    // its earlier value or default.
    if (dm != nullptr) {
        std::wstring nomenclature;
        if (connected &&
            (nomenclatureSource_ ? nomenclatureSource_(nomenclature) : dm->GetDeviceNomenclature(nomenclature)) == 0)
            Set("VersionInfo", "Device_Nomenclature", wstring2string(nomenclature));
    }

    // Past this point dm is used without a null check, since connected implies that it is set.
    connection();
    double level = 0.0, cf = 0.0;
    require(dm->GetReferenceLevel(&level));
    Set("InstrumentSetup", "Reference_Level", level);
    require(dm->GetCenterFreq(&cf));
    Set("InstrumentSetup", "RF_Center_Frequency", cf);
    Set("InstrumentSetup", "Device_Temperature", connected ? dm->GetDeviceTemperature() : -999.9);
    bool aligned = false;
    dm->IsAligned(&aligned);
    Set("InstrumentSetup", "Alignment_State", aligned);
    std::uint32_t source = 0;
    // Optional, unlike the values fetched through require: a failure keeps the earlier value and
    // Update goes on.
    if (dm->GetFrequencyReferenceSource(&source) == 0)
        Set("InstrumentSetup", "Freq_Ref_State", source);

    auto& log = GLOGGER();
    // Fetched once, so the trace log and the header show the same values.
    const std::uint32_t mode = dm->TriggerMode(), tsrc = dm->TriggerSource(), trans = dm->TriggerTransition();
    if (log.isSetCurrentLogMask(LOG_TRACE)) {
        log.logMessage(LOG_TRACE, "-cDataManager::GetTriggerMode()=%d", static_cast<int>(mode));
        log.logMessage(LOG_TRACE, "-cDataManager::GetTriggerSource()=%d", static_cast<int>(tsrc));
        log.logMessage(LOG_TRACE, "-cDataManager::GetTriggerTransition()=%d", static_cast<int>(trans));
    }
    Set("InstrumentSetup", "Trigger_Mode", mode);
    Set("InstrumentSetup", "Trigger_Source", tsrc);
    Set("InstrumentSetup", "Trigger_Transition", trans);
    Set("InstrumentSetup", "Trigger_Level", dm->IFPowerTriggerLevel());

    // SetFramedData only stores the flag, and the descriptor changes here, so it has to be called
    // before Update. File_Data_Type, Sample_Rate, Bandwidth, File_Data_Corrected and the two
    // Start_ items are not touched by Update and keep what they held.
    Set("DataFormat", "File_Data_Descriptor", framed_ == 1 ? FileDataDescriptor::Framed() : FileDataDescriptor {});
    cHW* hw = dm->GetHW();
    Set("DataFormat", "Center_IF_Frequency", hw != nullptr ? hw->GetDigitalIFFreq() : dm->DigitalIFOfReplay());
    Set("DataFormat", "Time_Type", 0u);

    std::uint64_t rate = 0;
    dm->GetTimestampRate(&rate);
    Set("DataFormat", "Ticks_Per_Second", rate);
    std::int64_t seconds = 0;
    std::uint64_t ns = 0, ts = 0;
    // One reference reading feeds three items, so they describe the same moment. Wall_Time is
    // local and UTC_Time is not: two hours ahead of UTC, 0 seconds gives 02:00 and 00:00.
    // Sample_Count receives the timestamp of that moment.
    dm->GetReferenceTime(&seconds, &ns, &ts);
    Set("DataFormat", "Wall_Time", WallTime::FromSeconds(seconds, static_cast<std::int32_t>(ns), true));
    Set("DataFormat", "Sample_Count", ts);
    Set("DataFormat", "UTC_Time", WallTime::FromSeconds(seconds, static_cast<std::int32_t>(ns), false));
    std::uint32_t refSource = 0;
    dm->GetReferenceTimeSource(&refSource);
    Set("DataFormat", "RefTime_Source", refSource);

    Set("SignalPath", "Sample_Gain_Scaling_Factor", dm->GetSampleGainScalingFactor(false) / 32767.0);
    Set("SignalPath", "Signal_Path_Delay", dm->AcquisitionDelay());

    CalibrationBase* cal = dm->GetCalibration();
    ChannelCorrectionBase* correction = cal != nullptr ? cal->GetActiveChannelCorrection() : nullptr;
    // Without an enabled correction the cluster keeps its values, on a new object type 3 and no
    // entries. When the response query fails, the count becomes 0 and default tables replace the
    // earlier ones.
    if (correction != nullptr && correction->IsCorrectionEnabled()) {
        Set("Channel_Correction", "Channel_Correction_Type", (hw != nullptr && hw->IsLFPathSelected()) ? 0u : 1u);
        Numa::VecReal32 f, a, p;
        ChannelCorrectionTable ft, at, pt;
        std::uint32_t n = 0;
        if (correction->GetChannelResponse(f, a, p) == 0) {
            // A table holds 501 values; a shorter vector contributes what it has.
            n = static_cast<std::uint32_t>(std::min<std::size_t>(f.size(), ChannelCorrectionTable::kValues));
            // The frequency vector sets the count: 600 frequencies give 501 entries. Where the
            // amplitude or phase vector is shorter, 0 is stored.
            for (std::uint32_t i = 0; i < n; ++i) {
                ft.values[i] = f[i];
                at.values[i] = i < a.size() ? a[i] : 0.0f;
                pt.values[i] = i < p.size() ? p[i] : 0.0f;
            }
        }
        Set("Channel_Correction", "Number_Table_Entries", n);
        Set("Channel_Correction", "Frequency_Table", ft);
        Set("Channel_Correction", "Amplitude_Table", at);
        Set("Channel_Correction", "Phase_Table", pt);
    }
}

}  // namespace KVX_API
