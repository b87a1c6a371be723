#pragma once
// The one exception type of the DSP layer. Callers catch it where they turn
// failures into status codes; nothing in Numa lets another exception type escape
// for bad arguments.
#include <stdexcept>
#include <string>

namespace Numa {

// Codes carried by NumaException.
enum NumaErrorCode : int {
    NUMA_OK = 0,
    NUMA_ERR_ARGUMENT = 1,  // a value outside its allowed range
    NUMA_ERR_SIZE = 2,  // vector or matrix sizes that do not fit together
    NUMA_ERR_RANGE = 3,  // an index or range outside the container
    NUMA_ERR_NOT_CONFIGURED = 4,  // an object used before it was set up
    NUMA_ERR_NUMERIC = 5,  // a computation without a valid result (singular system ...)
    NUMA_ERR_IO = 6,  // a file could not be written
    NUMA_ERR_MEMORY = 7,  // an allocation failed
};

class NumaException : public std::runtime_error {
public:
    NumaException(int code, const std::string& text, const char* file = "", int line = 0)
        : std::runtime_error(text), code_(code), text_(text), file_(file ? file : ""), line_(line)
    {}

    int GetCode() const noexcept { return code_; }
    const std::string& GetText() const noexcept { return text_; }
    const std::string& GetFile() const noexcept { return file_; }
    int GetLine() const noexcept { return line_; }

private:
    int code_;
    std::string text_;
    std::string file_;
    int line_;
};

}  // namespace Numa

#define NUMA_THROW(code, text) throw ::Numa::NumaException((code), (text), __FILE__, __LINE__)
#define NUMA_REQUIRE(cond, code, text)                                                                                 \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            NUMA_THROW(code, text);                                                                                    \
    } while (0)
