#pragma once
// Checked form of a zip entry name, for extraction below a target folder.
#include <optional>
#include <string>
#include <vector>

namespace kvx::toolbelt {

struct EntryPath {
    // Folder names and, unless isDirectory, the file name last (so a file entry has at
    // least one). No component is empty, "." or "..".
    std::vector<std::string> components;
    // The name ended in a separator: a folder entry with no data.
    bool isDirectory = false;
};

// Splits an entry name at "/" and "\" (archives written on either system use both).
// Refuses names that could leave the target folder or are not names at all: empty,
// absolute ("/x", "\x"), drive-prefixed ("C:x"), holding a ".." component or a NUL.
// "." and empty components are dropped.
std::optional<EntryPath> parseEntryPath(const std::string& name);

}  // namespace kvx::toolbelt
