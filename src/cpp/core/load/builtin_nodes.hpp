#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "load/xml_document.hpp"
#include "nodes/blackboard.hpp"
#include "nodes/node.hpp"
#include "script/program.hpp"

namespace kestrun::core {

// Makes the built-in node `element` names (all but SubTree and actions), claiming
// and checking its attributes; `rule` receives how many children it takes.
// Returns null (leaving `rule` unspecified) when the element names no built-in node.
// Scripts in it are parsed now, with `enums` as their named constants. Attributes it
// does not take are errors, unless it stands in for another node (`substitute`).
std::unique_ptr<Node> make_builtin_node(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes,
                                        const std::string& name, std::size_t child_count, BlackboardScope& scope,
                                        const script::EnumTable& enums, ChildRule& rule, bool substitute = false);

}  // namespace kestrun::core
