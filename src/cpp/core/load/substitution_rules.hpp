#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/test_node.hpp"

namespace kestrun::core {

// What a substitution rule puts in place of the nodes it matches: a node of another
// registered ID (an action or a built-in leaf), or a test node.
struct Substitute {
    std::string id;                            // empty for a test node
    std::shared_ptr<const TestNodeSpec> test;  // null for an ID
};

// The rules an engine applies to the trees it loads, as BehaviorTree.CPP's factory
// applies its own: a rule matches a node whose name or ID equals its pattern, or whose
// full path matches it as a wildcard ('*' any run of characters, '/' included; '?' one
// character). A pattern given again replaces its rule in place. Where several rules
// match, the first added wins.
class SubstitutionRules {
public:
    void add(std::string pattern, Substitute substitute);
    void clear() { rules_.clear(); }
    bool empty() const { return rules_.empty(); }
    const Substitute* match(const std::string& name, const std::string& id, const std::string& path) const;

    struct Rule {
        std::string pattern;
        Substitute substitute;
    };
    const std::vector<Rule>& rules() const { return rules_; }

private:
    std::vector<Rule> rules_;
};

bool wildcard_match(const std::string& text, const std::string& pattern);

}  // namespace kestrun::core
