/*
 * Turns call arguments into text and keeps the recorded calls in one list in order of arrival,
 * which the queries search or copy. One mutex guards both that list and the scripted outputs, so
 * one thread can record while another reads. Queries hand out copies, which later calls or clear()
 * leave unchanged.
 */
#include "tests/fakes/call_recorder.hpp"

#include <algorithm>
#include <cstdio>

namespace kvx::fakes {

std::string formatText(const char* text)
{
    // Unquoted, so a null pointer differs from the text "null", which is shown in quotes.
    if (text == nullptr)
        return "null";
    return '"' + std::string(text) + '"';
}

std::string formatText(const wchar_t* text)
{
    if (text == nullptr)
        return "null";
    // Test texts are ASCII; anything wider is shown as '?'.
    std::string s = "L\"";
    for (; *text != L'\0'; ++text)
        s += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
    return s + '"';
}

std::string formatPointer(const void* p)
{
    if (p == nullptr)
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string formatDouble(double v)
{
    // 17 significant digits tell any two different doubles apart, so 0.1 reads
    // 0.10000000000000001.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

void CallRecorder::record(std::string name, std::vector<std::string> args)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(Call {std::move(name), std::move(args)});
}

std::vector<Call> CallRecorder::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> CallRecorder::names() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const auto& c : calls_)
        out.push_back(c.name);
    return out;
}

std::size_t CallRecorder::count(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_)
        n += (c.name == name) ? 1 : 0;
    return n;
}

std::vector<std::string> CallRecorder::lastArgs(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
        if (it->name == name)
            return it->args;
    // An empty list would look like a call without arguments, hence the exception.
    throw std::logic_error("no call of " + std::string(name) + " was recorded");
}

namespace {

template <class Char, class Text> void copyCut(Char* buf, std::size_t capacity, const Text& text)
{
    // One place is kept for the terminator: "hello" into capacity 4 gives n = 3 and "hel".
    // Capacity 0 would wrap around here, so callers return before that.
    const std::size_t n = std::min(text.size(), capacity - 1);
    text.copy(buf, n);
    buf[n] = Char {};
}

}  // namespace

void CallRecorder::fillText(std::string_view name, std::size_t index, char* buf, std::size_t capacity)
{
    if (buf == nullptr || capacity == 0)
        return;
    std::lock_guard lock(mutex_);
    // Without a scripted text the buffer stays untouched; one scripted as another type, even const
    // char*, makes cast throw.
    if (auto it = outputs_.find({std::string(name), index}); it != outputs_.end())
        copyCut(buf, capacity, cast<std::string>(std::string(name), it->second));
}

void CallRecorder::fillText(std::string_view name, std::size_t index, wchar_t* buf, std::size_t capacity)
{
    if (buf == nullptr || capacity == 0)
        return;
    std::lock_guard lock(mutex_);
    if (auto it = outputs_.find({std::string(name), index}); it != outputs_.end())
        copyCut(buf, capacity, cast<std::wstring>(std::string(name), it->second));
}

void CallRecorder::clear()
{
    std::lock_guard lock(mutex_);
    // Scripted answers and outputs stay in force; only the log is emptied.
    calls_.clear();
}

}  // namespace kvx::fakes
