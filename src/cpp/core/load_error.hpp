#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrun::core {

// At most `limit` bytes of `text`, cut at a character boundary (a message with
// half a UTF-8 sequence would fail to become a Python str), and a note of how
// long the whole was.
std::string clip(std::string_view text, std::size_t limit = 200);

// `text` in double quotes, clipped: how a message quotes a value from the tree
// description, which may be megabytes long.
inline std::string in_quotes(std::string_view text) { return "\"" + clip(text) + "\""; }

// Anything a tree description cannot be loaded for; the message starts with
// the line and the element ("line 7: <Repeat>: ..."). However long the values
// it quotes, the message stays within a few kilobytes.
class TreeLoadError : public std::runtime_error {
public:
    explicit TreeLoadError(const std::string& what);
};

}  // namespace kestrun::core
