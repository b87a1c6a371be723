#pragma once
// Product constants of the 500/600 family and its default model name.
#include "common/definitions.hpp"

namespace KVX500_API {

class cDefinitions500 : public KVX_API::cDefinitions {
public:
    cDefinitions500();
    ~cDefinitions500() override;
    const char* GetDefaultModelName() override;
};

}  // namespace KVX500_API
