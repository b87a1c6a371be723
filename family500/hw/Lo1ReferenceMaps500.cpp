/*
 * Holds two process-wide tables keyed by LO1 VCO frequency and answers tolerant lookups on the
 * working one. Both start from the shipped rows; SetWorking edits only the working table, and
 * CopyBuiltInToWorking replaces it whole, leaving it empty if ClearBuiltIn ran before. One mutex
 * guards both tables, and readers get copies, so no caller keeps a reference into guarded data.
 */
#include "family500/hw/Lo1ReferenceMaps500.hpp"

#include <cmath>
#include <iterator>
#include <utility>

namespace KVX500_API {

namespace {
#include "lo1_reference_map500.inc"
}  // namespace

Lo1ReferenceMaps& Lo1ReferenceMaps::instance()
{
    static Lo1ReferenceMaps maps;
    return maps;
}

// builtIn_ is declared before working_ in the class and so is initialised first; the copy relies
// on that order.
Lo1ReferenceMaps::Lo1ReferenceMaps() : builtIn_(Shipped()), working_(builtIn_) {}

Lo1RefMap Lo1ReferenceMaps::Shipped()
{
    Lo1RefMap map;
    for (std::size_t i = 0; i < kBuiltInLo1MapCount; ++i) {
        Lo1RefEntry e;
        e.reference = kBuiltInLo1MapRows[i].referenceMHz;
        map.emplace(kBuiltInLo1MapRows[i].vcoMHz, e);  // keeps the first of equal keys
    }
    return map;
}

void Lo1ReferenceMaps::ClearBuiltIn()
{
    std::lock_guard lock(mutex_);
    builtIn_.clear();
}

void Lo1ReferenceMaps::CopyBuiltInToWorking()
{
    std::lock_guard lock(mutex_);
    working_ = builtIn_;
}

void Lo1ReferenceMaps::ClearWorking()
{
    std::lock_guard lock(mutex_);
    working_.clear();
}

void Lo1ReferenceMaps::SetWorking(double vcoMHz, const Lo1RefEntry& entry)
{
    std::lock_guard lock(mutex_);
    working_.insert_or_assign(vcoMHz, entry);
}

bool Lo1ReferenceMaps::LookupWorking(double vcoMHz, Lo1RefEntry* out) const
{
    std::lock_guard lock(mutex_);
    if (working_.empty() || std::isnan(vcoMHz))
        return false;
    const auto above = working_.lower_bound(vcoMHz);
    // A key of 100 with range 0.5 accepts 99.6, since 0.4 <= 0.500001. It wins even when the key
    // below lies closer.
    if (above != working_.end() && above->first - vcoMHz <= above->second.range + kMatchToleranceMHz) {
        if (out != nullptr)
            *out = above->second;
        return true;
    }
    if (above != working_.begin()) {
        const auto below = std::prev(above);
        if (vcoMHz - below->first <= below->second.range + kMatchToleranceMHz) {
            if (out != nullptr)
                *out = below->second;
            return true;
        }
    }
    return false;
}

Lo1RefMap Lo1ReferenceMaps::Working() const
{
    std::lock_guard lock(mutex_);
    return working_;
}

Lo1RefMap Lo1ReferenceMaps::BuiltIn() const
{
    std::lock_guard lock(mutex_);
    return builtIn_;
}

void Lo1ReferenceMaps::ResetForTests()
{
    // Built before locking, so the mutex is held just for the two assignments.
    Lo1RefMap shipped = Shipped();
    std::lock_guard lock(mutex_);
    builtIn_ = shipped;
    working_ = std::move(shipped);
}

}  // namespace KVX500_API
