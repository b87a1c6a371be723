#pragma once
// The logger's ring as text, for tests that look for the lines a call wrote.
#include <string>

#include "toolbelt/GlobalLogger.hpp"

namespace kvx::test {

inline std::string logText()
{
    std::string text(1 << 20, '\0');
    KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    return text;
}

// How often `needle` stands in the log.
inline int logCount(const std::string& needle)
{
    const std::string text = logText();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace kvx::test
