#include "toolbelt/zip/EntryPath.hpp"

namespace kvx::toolbelt {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<EntryPath> parseEntryPath(const std::string& name)
{
    if (name.empty() || isSeparator(name.front()) || name.find('\0') != std::string::npos)
        return std::nullopt;
    if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':')
        return std::nullopt;

    EntryPath path;
    path.isDirectory = isSeparator(name.back());
    std::string part;
    auto flush = [&]() -> bool {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            path.components.push_back(part);
        part.clear();
        return true;
    };
    for (const char c : name) {
        if (isSeparator(c)) {
            if (!flush())
                return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    // A name ending in "." names its folder.
    if (part == ".")
        path.isDirectory = true;
    if (!flush())
        return std::nullopt;
    // A file entry must keep a file name; a folder entry such as "./" is harmless.
    if (path.components.empty() && !path.isDirectory)
        return std::nullopt;
    return path;
}

}  // namespace kvx::toolbelt
