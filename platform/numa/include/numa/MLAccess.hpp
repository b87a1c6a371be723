#pragma once
// Debug link to an external numeric workspace. There is none here: named vectors are
// written as text files into the engineering folder (one value a line; complex values
// as "re<TAB>im") and command lines are appended to "MLAccess_commands.m" there and
// handed to the log sink. Nothing happens unless the enable predicate answers true.
// The process default answers false and nothing outside tests changes it: a caller that
// plots checks its own option bit and passes a predicate that answers true.
#include <functional>
#include <string>
#include <string_view>

#include "numa/Vec.hpp"

namespace Numa {

class MLAccess {
public:
    using EnablePredicate = std::function<bool()>;
    using LogSink = std::function<void(std::string_view line)>;

    // Process-wide defaults for objects made without their own predicate / sink.
    static void SetDefaultEnable(EnablePredicate p);
    static void SetDefaultLogSink(LogSink s);

    MLAccess();
    explicit MLAccess(EnablePredicate enabled, LogSink log = {});

    bool IsEnabled() const;

    // Names: 1 to 63 characters of letters, digits and '_', starting with a letter.
    // Return 0, NUMA_ERR_ARGUMENT for a bad name, NUMA_ERR_IO when the file cannot be
    // written; 0 without doing anything while disabled.
    int PutVector(std::string_view name, const VecReal32& v);
    int PutVector(std::string_view name, const VecReal64& v);
    int PutVector(std::string_view name, const VecCplx32& v);
    int PutVector(std::string_view name, const VecCplx64& v);
    // Command lines are recorded, never executed.
    int Execute(std::string_view commandLine);

    static bool IsValidName(std::string_view name) noexcept;

private:
    template <typename T> int put(std::string_view name, const Vec<T>& v);
    EnablePredicate enabled_;
    LogSink log_;
};

}  // namespace Numa
