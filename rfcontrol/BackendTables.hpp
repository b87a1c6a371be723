#pragma once
// Which back-end serves a product family: by default the constructor table exported by
// the back-end library linked into this build; a caller may name another (a family not
// linked here, or a test's own register map). A table built against another revision
// of the family interfaces, or for another product family, is refused with a log line.
#include <array>
#include <cstdint>

#include "common/backend_factory.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

class BackendTables {
public:
    // A table for `family` instead of the linked one (null: that family has none).
    void Use(std::uint32_t family, const BackendExports* exports);
    // The table serving `family`, or null when there is none or it does not match.
    const BackendExports* For(std::uint32_t family) const;
    // True when `exports` may be called by this build for `family`.
    static bool Matches(const BackendExports& exports, std::uint32_t family);

private:
    std::array<const BackendExports*, kFamilyCount> given_ {};
    std::array<bool, kFamilyCount> isGiven_ {};
};

}  // namespace KVX_API
