#pragma once
// A value with a valid flag. The owner stores `value` and marks it valid; readers test the
// flag first. Both are atomic: API callers on several threads set and read the cached
// settings while a run prepares with them.
#include <atomic>

namespace KVX_API {

template <class T> class CachedValue {
public:
    virtual ~CachedValue() = default;
    bool IsValid() const { return valid_.load(); }
    void Invalidate() { valid_.store(false); }
    void SetValid() { valid_.store(true); }
    // Stores v; a changed value is left not valid. True when it changed.
    bool Store(T v)
    {
        if (value == v)
            return false;
        value = v;
        Invalidate();
        return true;
    }

    std::atomic<T> value {};

private:
    std::atomic<bool> valid_ {false};
};

using CachedDouble = CachedValue<double>;
using CachedLong = CachedValue<long>;

}  // namespace KVX_API
