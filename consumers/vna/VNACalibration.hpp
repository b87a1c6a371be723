#pragma once
// A VNA one-port calibration as clients hold it: annotations, the calibration record and
// the binary calibration file; and the process-wide registry that owns every object
// behind a client's handle.
//
// The file is little-endian, without header or version: the creation time (i64), three
// NUL-terminated texts (software version, nomenclature, serial number), the power level
// and type (u32), a flag byte, the user and notes texts, the custom frequency count (u32),
// the kit (open values, short delay, the other short values, the fifteenth value, the
// 1,024-byte text), the temperature (f64), the settings (bandwidth f64, record length u32,
// reference level f64, source level f64, preamp u8), then the frequencies, the real and
// imaginary matrices (i32 rows and columns, rows of f64) and the standard ids (i32 count,
// u32 each). Automatic attenuation, RF attenuation and the standard count of the run are
// not stored.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "common/data_manager_base.hpp"
#include "common/vna_records.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

// The content of one calibration: one row per standard, one column per frequency.
struct VNACalRecord {
    VNAHwConfig hwConfig {};
    VNACalKitData calKit {};
    Numa::VecReal64 freqs;
    Numa::MatReal64 measuredRe;
    Numa::MatReal64 measuredIm;
    std::vector<std::uint32_t> standardIds;  // 0 open, 1 short, 2 load
    double temperature = -1.0;  // degC
    bool temperatureValid = false;

    // Empties the data (temperature -1, not valid) and zeroes settings and kit.
    void Clear();
};

class VNACalibration {
public:
    static constexpr std::uint32_t kMaxStandards = 3;

    // Empties the record, stamps the time and the instrument's identity (from the
    // connection when given) and keeps the type and the run's standard count.
    void Reset(std::uint32_t calType, std::uint32_t numStandards, DataManagerBase* dataManager);

    // Writes through a temporary file renamed into place: 3003 when it cannot be created,
    // 3004 when a write fails or the record would not read back (the old file stays).
    Status Write(const std::string& path) const;
    // 3003 when the file cannot be opened, 3004 when it is short or a count or shape is
    // invalid (the object then keeps its previous content).
    Status Read(const std::string& path);

    // The file's bytes, and their reading (3004 as above; bytes after the last field are
    // ignored).
    std::vector<std::uint8_t> Serialize() const;
    Status Parse(const std::uint8_t* data, std::size_t size);
    // True when the record is one the file can carry and read back.
    bool IsWritable() const;

    std::int64_t creationTime = 0;  // seconds since 1970 UTC
    std::string softwareVersion;
    std::string nomenclature;
    std::string serialNumber;
    std::uint32_t srcPowerLevelId = 3;
    std::uint32_t calType = 2;  // 0 "Full", 1 "Custom", 2 none yet
    std::uint8_t flag = 0;
    std::string user;
    std::string notes;
    std::uint32_t numCustomFreqs = 0;
    std::uint32_t numStandards = 0;  // of the run; not stored in the file
    VNACalRecord record;
};

// The field sequence of the file, the same both ways.
std::ostream& operator<<(std::ostream& os, const VNACalibration& cal);
std::istream& operator>>(std::istream& is, VNACalibration& cal);

// Process-wide registry of the objects behind clients' handles (one mutex).
VNACalibration* CreateVNACalibration();
// Removes and deletes the object *handle names when it is registered; *handle = null.
void DestroyVNACalibration(VNACalibration** handle);
// True when the address names a registered object; the caller holds the registry mutex.
bool IsRegisteredVNACalibrationLocked(const void* handle);
// Deletes every object (connection object's destruction, process exit).
void DestroyAllVNACalibrations();
std::size_t VNACalibrationCount();

// Runs f(VNACalibration&) on the registered object the handle names, holding the registry
// mutex so that no other thread destroys it meanwhile; 302 for an unknown handle.
std::mutex& VNACalibrationRegistryMutex();
template <class F> Status WithVNACalibration(const void* handle, F&& f)
{
    std::lock_guard lock(VNACalibrationRegistryMutex());
    if (handle == nullptr || !IsRegisteredVNACalibrationLocked(handle))
        return errorParameter;
    return f(*static_cast<VNACalibration*>(const_cast<void*>(handle)));
}

}  // namespace KVX_API
