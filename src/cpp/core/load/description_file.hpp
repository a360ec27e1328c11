#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrun::core {

// The largest description file the core reads (an <include>, create_tree_from_file):
// many times the text of the largest tree it builds.
constexpr std::size_t kMaxDescriptionFileBytes = 64 * 1024 * 1024;

// The contents of the file at `path`, or why it cannot be had: "not a regular file (a
// FIFO)", "larger than ...", or the system's reason. Only a regular file is read, as the
// opened descriptor says (a name may be swapped between a check and the open), so a
// FIFO, a device or a directory is refused without blocking or reading for ever.
// Touches no Python: called with the GIL let go.
struct DescriptionFile {
    std::string text;
    std::string error;  // empty when `text` holds the whole file
};
DescriptionFile read_description_file(const std::filesystem::path& path);

}  // namespace kestrun::core
