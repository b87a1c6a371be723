#pragma once
// Call log and scripted answers shared by the recording fakes. A fake records every
// call as its operation name and its arguments formatted as text, then answers from
// the script: a queue of one-shot answers first, then a standing answer, then the
// fake's default. Out-parameters of plain types can be scripted the same way.
#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kvx::fakes {

struct Call {
    std::string name;
    std::vector<std::string> args;
};

// Text form of one argument. Input strings are shown quoted; output buffers and
// other pointers only as an address, never read.
std::string formatText(const char* text);
std::string formatText(const wchar_t* text);
std::string formatPointer(const void* p);
std::string formatDouble(double v);

template <class T> std::string formatArg(const T& v)
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<U>) {
        return formatDouble(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>)
            return std::to_string(static_cast<long long>(v));
        else
            return std::to_string(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_enum_v<U>) {
        return std::to_string(static_cast<long long>(v));
    } else if constexpr (std::is_same_v<U, const char*>) {
        return formatText(v);
    } else if constexpr (std::is_same_v<U, const wchar_t*>) {
        return formatText(v);
    } else if constexpr (std::is_pointer_v<U>) {
        return formatPointer(reinterpret_cast<const void*>(v));
    } else if constexpr (std::is_same_v<U, std::string>) {
        return '"' + v + '"';
    } else if constexpr (std::is_same_v<U, std::wstring>) {
        return formatText(v.c_str());
    } else if constexpr (std::is_same_v<U, std::vector<std::uint32_t>> || std::is_same_v<U, std::vector<double>>) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
                s += ',';
            s += formatArg(v[i]);
        }
        return s + "]";
    } else {
        std::string s(1, '<');
        s += formatPointer(&v);
        s += '>';
        return s;
    }
}

class CallRecorder {
public:
    void record(std::string name, std::vector<std::string> args);

    std::vector<Call> calls() const;
    std::vector<std::string> names() const;
    std::size_t count(std::string_view name) const;
    // Arguments of the most recent call of name; throws when there was none.
    std::vector<std::string> lastArgs(std::string_view name) const;
    void clear();

    // Answer every later call of name with value (until replaced).
    template <class T> void answer(const std::string& name, T value)
    {
        std::lock_guard lock(mutex_);
        standing_[name] = std::any(std::move(value));
    }
    // Answer the next call of name with value; queued one-shot answers come first.
    template <class T> void answerOnce(const std::string& name, T value)
    {
        std::lock_guard lock(mutex_);
        once_[name].push_back(std::any(std::move(value)));
    }
    // Write value into out-parameter number index (0-based) of every later call of name.
    template <class T> void output(const std::string& name, std::size_t index, T value)
    {
        std::lock_guard lock(mutex_);
        outputs_[{name, index}] = std::any(std::move(value));
    }

    template <class T> T next(std::string_view name, T fallback)
    {
        std::lock_guard lock(mutex_);
        const std::string key(name);
        if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
            std::any a = std::move(it->second.front());
            it->second.pop_front();
            return cast<T>(key, a);
        }
        if (auto it = standing_.find(key); it != standing_.end())
            return cast<T>(key, it->second);
        return fallback;
    }

    template <class T> void fillOut(std::string_view name, std::size_t index, T* out)
    {
        if (out == nullptr)
            return;
        std::lock_guard lock(mutex_);
        if (auto it = outputs_.find({std::string(name), index}); it != outputs_.end())
            *out = cast<T>(std::string(name), it->second);
    }

    // Copy a scripted text (output<std::string> / output<std::wstring>) into a caller's
    // buffer of capacity characters, cut to fit and always terminated.
    void fillText(std::string_view name, std::size_t index, char* buf, std::size_t capacity);
    void fillText(std::string_view name, std::size_t index, wchar_t* buf, std::size_t capacity);

private:
    template <class T> static T cast(const std::string& name, const std::any& a)
    {
        if (a.type() != typeid(T))
            throw std::logic_error("scripted answer of " + name + " has type " + a.type().name() + ", the call wants " +
                                   typeid(T).name());
        return std::any_cast<T>(a);
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<std::any>> once_;
    std::map<std::string, std::any> standing_;
    std::map<std::pair<std::string, std::size_t>, std::any> outputs_;
};

}  // namespace kvx::fakes
