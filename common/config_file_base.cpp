#include "common/config_file_base.hpp"

#include <cstddef>

namespace KVX_API {

// The reference-level rows cross the cHW interface as raw memory: the layout is fixed.
static_assert(offsetof(RefLevelTableEntry, FilterBand) == 8);
static_assert(offsetof(RefLevelTableEntry, IF1Freq) == 16);
static_assert(offsetof(RefLevelTableEntry, IFGainError) == 72);

ConfigFileBase::~ConfigFileBase() = default;

}  // namespace KVX_API
