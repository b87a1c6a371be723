#pragma once
// A value with a valid flag. The owner sets `value` directly and marks it valid; readers
// test the flag first.
namespace KVX_API {

template <class T>
class CachedValue {
public:
    virtual ~CachedValue() = default;
    bool IsValid() const { return valid_; }
    void Invalidate() { valid_ = false; }
    void SetValid() { valid_ = true; }

    T value{};

private:
    bool valid_ = false;
};

using CachedDouble = CachedValue<double>;
using CachedLong = CachedValue<long>;

}  // namespace KVX_API
