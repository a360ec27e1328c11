#pragma once

#include <string>

#include "load_error.hpp"

namespace kestrun_core {

// The checks that need the raw text, made in one pass before the parser sees it
// (the parser's own duplicate-attribute check compares every attribute with every
// earlier one, and it reports neither which attribute nor which end tag is wrong):
// an attribute given twice, an end tag that closes another element.
// Whatever else is malformed is left for the parser to report.
// Throws TreeLoadError ("line N: <element>: ...").
void scan_xml_text(const std::string& text);

}  // namespace kestrun_core
