#pragma once
// The engineering folder's tune-failure file ("tuneFailures.txt"), written while the
// option bit OPT_DEBUG_FILES is set.
#include <string>

namespace KVX_API {

// Appends the local time and `line` as one line; a file that cannot be written changes
// nothing.
void NoteTuneFailure(const std::string& line);

}  // namespace KVX_API
