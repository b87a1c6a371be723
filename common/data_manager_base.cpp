/*
 * Defines the DataManagerBase destructor, defaulted, out of line in this one place.
 */
#include "common/data_manager_base.hpp"

namespace KVX_API {

DataManagerBase::~DataManagerBase() = default;

}  // namespace KVX_API
