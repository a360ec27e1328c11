#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "load_error.hpp"

namespace kestrun::core {

// More attributes than any tree needs; the parser compares each attribute of an
// element with every earlier one, so this bound keeps its work linear in the text.
constexpr std::size_t kMaxAttributesPerElement = 1024;

// The checks that need the raw text, made in one linear pass before the parser
// sees it: every character is one XML 1.0 allows (raw, or written as &#...;),
// no element carries more than kMaxAttributesPerElement attributes or one of
// them twice, and no end tag closes another element than the one open.
// Whatever else is malformed is left for the parser to report.
// Throws TreeLoadError ("line N: <element>: ...").
void scan_xml_text(const std::string& text);

// What the parser made is checked again (names, attribute values, text), so that no
// way of writing a character gets one past the scan: the first character in `text`
// that is not valid UTF-8 or not allowed by XML 1.0, described ("U+D800 (a lone
// surrogate)"); empty when there is none.
std::string disallowed_character(std::string_view text);
// The words every such message ends with.
extern const char* const kNotAllowed;

}  // namespace kestrun::core
