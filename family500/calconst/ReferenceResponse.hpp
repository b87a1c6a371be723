#pragma once
// The built-in reference responses of the two PRBS normalisations: per comb line a level
// (dB) and a phase (rad), the IF one over the 915 lines of the 43 MHz comb, the HDR one
// over 879 lines of the HDR comb. They ship as data files beside the library, read at
// run time; without a usable file the normalisation that needs it stays off.
#include <complex>
#include <cstddef>
#include <string_view>
#include <vector>

namespace KVX500_API {

inline constexpr const char* kIFReferenceResponseFile = "if_reference_response500.txt";
inline constexpr const char* kHDRReferenceResponseFile = "hdr_reference_response500.txt";
inline constexpr std::size_t kIFReferencePoints = 915;
inline constexpr std::size_t kHDRReferencePoints = 879;
inline constexpr std::size_t kMaxReferenceFileBytes = 1u << 17;

// {level dB as real part, phase rad as imaginary part}, one per comb line.
using ReferenceResponse = std::vector<std::complex<double>>;

// Parses "<index> <level> <phase>" lines, indices 0 .. points-1 in order, '#' comment and
// blank lines skipped. On failure out is empty and badLine the first line at fault (0:
// too few entries).
bool ParseReferenceResponse(std::string_view text, std::size_t points, ReferenceResponse& out,
                            std::size_t* badLine);

// The shipped file (KVX_DATA_DIR may point elsewhere); a missing or malformed file logs
// an error line and gives an empty response.
ReferenceResponse LoadReferenceResponse(const char* fileName, std::size_t points);

}  // namespace KVX500_API
