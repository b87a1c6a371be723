#include "rfcontrol/BackendTables.hpp"

#include "toolbelt/Log.hpp"

// The back-end libraries export their constructor tables; a build without one of them
// still links, and that family then has no back-end unless a table is given.
#pragma weak KVX300API_GetBackendExports
#pragma weak KVX500API_GetBackendExports

namespace KVX_API {

namespace {

const BackendExports* linked(std::uint32_t family)
{
    if (family == kFamily300 && KVX300API_GetBackendExports != nullptr)
        return KVX300API_GetBackendExports();
    if (family == kFamily500 && KVX500API_GetBackendExports != nullptr)
        return KVX500API_GetBackendExports();
    return nullptr;
}

}  // namespace

void BackendTables::Use(std::uint32_t family, const BackendExports* exports)
{
    if (family >= kFamilyCount)
        return;
    given_[family] = exports;
    isGiven_[family] = true;
}

bool BackendTables::Matches(const BackendExports& exports, std::uint32_t family)
{
    if (exports.tableVersion != kBackendTableVersion || exports.tableSize != sizeof(BackendExports)) {
        KVX_LOG(LOG_ERROR,
                "BackendTables - the back-end of product family %u was built for table version %u (%u bytes), "
                "this library needs version %u (%u bytes): not used",
                family, exports.tableVersion, exports.tableSize, kBackendTableVersion,
                static_cast<unsigned>(sizeof(BackendExports)));
        return false;
    }
    // Another family's table would build objects of the wrong family for this instrument.
    if (exports.productFamily != family) {
        KVX_LOG(LOG_ERROR, "BackendTables - the table given for product family %u builds product family %u: not used",
                family, exports.productFamily);
        return false;
    }
    return true;
}

const BackendExports* BackendTables::For(std::uint32_t family) const
{
    if (family >= kFamilyCount)
        return nullptr;
    const BackendExports* exports = isGiven_[family] ? given_[family] : linked(family);
    if (exports == nullptr || !Matches(*exports, family))
        return nullptr;
    return exports;
}

}  // namespace KVX_API
