#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::core {

// What a description of the loaded tree repeats of one element, shared by every
// node made from it (a subtree's nodes are made once per use).
struct WrittenElement {
    std::string tag;  // the registration ID (the element's name, or the ID of an explicit form)
    // Ports (a SubTree's remapping, _autoremap included) in the order written, then
    // the condition scripts; name, ID and other '_' attributes left out.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t port_count = 0;  // attributes before the scripts
    std::string subtree_id;      // for a SubTree: the tree it uses
    bool named = false;          // for a SubTree: whether it has a name attribute
};

// How one node of a tree was written.
struct WrittenNode {
    std::shared_ptr<const WrittenElement> element;
};

}  // namespace kestrun::core
