#pragma once
// The LO1 reference maps of the process: the built-in map (shipped with the library) and
// the working map the reference planning reads. Every hardware object of the process
// shares them; a second connection starts from what the first one left. Both live here and
// nowhere else, behind one lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace KVX500_API {

// What the map holds for one LO1 VCO frequency (the key, MHz).
struct Lo1RefEntry {
    double reference = 0.0;  // MHz
    double range = 0.0;  // MHz: how far the VCO may lie from the key and still match
    std::int32_t freqOffset = 0;  // Hz; carried, not used by the planning
    std::int32_t unused1 = 0, unused2 = 0, unused3 = 0;
};

using Lo1RefMap = std::map<double, Lo1RefEntry>;

// One row of the shipped map.
struct Lo1MapRow {
    double vcoMHz;
    double referenceMHz;
};

class Lo1ReferenceMaps {
public:
    static Lo1ReferenceMaps& instance();

    // Keys match within their range plus this much (MHz).
    static constexpr double kMatchToleranceMHz = 1e-6;

    void ClearBuiltIn();
    void CopyBuiltInToWorking();
    void ClearWorking();
    // Files an entry in the working map, replacing one with the same key.
    void SetWorking(double vcoMHz, const Lo1RefEntry& entry);
    // The entry whose key matches vcoMHz: the smallest key not below it first, then the
    // largest key below it. False when the map is empty or neither matches.
    bool LookupWorking(double vcoMHz, Lo1RefEntry* out) const;

    Lo1RefMap Working() const;
    Lo1RefMap BuiltIn() const;

    // Tests only: both maps back to the shipped content.
    void ResetForTests();

    // The shipped rows; of two rows with one key the first is kept.
    static Lo1RefMap Shipped();

private:
    Lo1ReferenceMaps();

    mutable std::mutex mutex_;
    Lo1RefMap builtIn_;
    Lo1RefMap working_;
};

}  // namespace KVX500_API
