#pragma once
// Frequency units, so tables can be written in the units their data sheets use.
namespace KVX_API {

inline constexpr double kHzPerMHz = 1e6;

}  // namespace KVX_API
