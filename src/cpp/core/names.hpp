#pragma once

#include <cstddef>
#include <string>

namespace kestrun::core {

// The names BehaviorTree.CPP accepts for ports and trees. Both end up as XML attribute
// names or values that other tools (editors, loggers, files) reuse, so characters that
// break XML or paths are refused; UTF-8 beyond ASCII is fine.

// Where the first character lies that no port or tree name may hold (a space, one of
// < > & " ' / \ : * ? | . or a control character); npos when there is none.
std::size_t forbidden_character(const std::string& name);
// A port name: a letter first, none of the forbidden characters, and not one of the
// attributes every node has (name, ID, _autoremap, the pre- and post-conditions).
bool is_port_name(const std::string& name);
// Why `id` cannot be a tree's ID, or empty when it can ("Root" and "root" are taken by
// the document's own element).
std::string tree_id_problem(const std::string& id);
// How a forbidden character reads in a message.
std::string describe_character(char c);

}  // namespace kestrun::core
