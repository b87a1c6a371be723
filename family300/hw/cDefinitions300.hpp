#pragma once
// Product constants of the 300 family and its default model name.
#include "common/definitions.hpp"

namespace KVX300_API {

class cDefinitions300 : public KVX_API::cDefinitions {
public:
    cDefinitions300();
    ~cDefinitions300() override;
    const char* GetDefaultModelName() override;
};

}  // namespace KVX300_API
