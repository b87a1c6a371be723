#include "common/family_context.hpp"

namespace KVX_API {

FamilyContext::~FamilyContext() = default;

}  // namespace KVX_API
