#pragma once
// Data the libraries ship (tables the instrument needs that are not compiled in), found at
// run time: in $KVX_DATA_DIR when set, else in share/kvx beside the folder of the
// libraries (the build tree and an installed tree alike), else in the installed data
// folder.
#include <filesystem>
#include <string_view>

namespace kvx::platform {

// The first existing file `name` in the data folders; empty when none holds it. `name` is
// a plain file name: one with a folder part is never looked up.
std::filesystem::path dataFile(std::string_view name);

}  // namespace kvx::platform
