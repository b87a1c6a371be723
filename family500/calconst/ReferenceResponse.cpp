/*
 * Reads a reference response from a text file into one complex value per comb line.
 * LoadReferenceResponse finds the file, reads it whole under a size limit and passes the text to
 * ParseReferenceResponse, which accepts all of it or nothing. Each failure is logged and ends in
 * an empty vector, so callers need only test for emptiness.
 */
#include "family500/calconst/ReferenceResponse.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data_files.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

bool referenceResponseSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool referenceResponseNumber(std::string_view t, double& out)
{
    // std::from_chars does not accept a leading plus sign, so it is dropped here.
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    // The whole token must be consumed, so "1.5x" fails; isfinite is needed because from_chars
    // also parses "inf" and "nan".
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(out);
}

}  // namespace

bool ParseReferenceResponse(std::string_view text, std::size_t points, ReferenceResponse& out, std::size_t* badLine)
{
    out.clear();
    ReferenceResponse r;
    r.reserve(points);
    std::size_t lineNumber = 0;
    auto fail = [&](std::size_t line) {
        if (badLine != nullptr)
            *badLine = line;
        return false;
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        std::string_view tokens[4];
        std::size_t n = 0, i = 0;
        // Three tokens make a valid line; the fourth slot exists only to detect surplus text, and
        // scanning stops there.
        while (n < 4) {
            while (i < line.size() && referenceResponseSpace(line[i]))
                ++i;
            if (i >= line.size())
                break;
            const std::size_t from = i;
            while (i < line.size() && !referenceResponseSpace(line[i]))
                ++i;
            tokens[n++] = line.substr(from, i - from);
        }
        if (n == 0 || tokens[0].front() == '#')
            continue;
        std::size_t index = 0;
        const auto ir = std::from_chars(tokens[0].data(), tokens[0].data() + tokens[0].size(), index, 10);
        double level = 0.0, phase = 0.0;
        if (n != 3 || ir.ec != std::errc() || ir.ptr != tokens[0].data() + tokens[0].size() || index != r.size() ||
            index >= points || !referenceResponseNumber(tokens[1], level) ||
            !referenceResponseNumber(tokens[2], phase))
            return fail(lineNumber);
        r.emplace_back(level, phase);
    }
    if (r.size() != points)
        return fail(0);
    out = std::move(r);
    return true;
}

ReferenceResponse LoadReferenceResponse(const char* fileName, std::size_t points)
{
    const std::filesystem::path path = kvx::platform::dataFile(fileName);
    if (path.empty()) {
        KVX_LOG(KVX_API::LOG_ERROR, "Reference response \"%s\" not found; its normalisation stays off", fileName);
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        // One byte more than the limit is requested. A file within the limit therefore hits the
        // end and sets eof, while a larger one fills the buffer and is refused below; a file that
        // did not open has no eof either.
        text.resize(kMaxReferenceFileBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!in.eof() || text.size() > kMaxReferenceFileBytes) {
        KVX_LOG(KVX_API::LOG_ERROR, "Reference response \"%s\" unreadable or too large; its normalisation stays off",
                path.c_str());
        return {};
    }
    ReferenceResponse r;
    std::size_t badLine = 0;
    if (!ParseReferenceResponse(text, points, r, &badLine))
        KVX_LOG(KVX_API::LOG_ERROR, "Reference response \"%s\" malformed at line %u; its normalisation stays off",
                path.c_str(), static_cast<unsigned>(badLine));
    return r;
}

}  // namespace KVX500_API
