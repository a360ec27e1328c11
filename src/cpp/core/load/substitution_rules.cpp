#include "load/substitution_rules.hpp"

#include <algorithm>

namespace kestrun::core {

void SubstitutionRules::add(std::string pattern, Substitute substitute) {
    const auto same = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& rule) { return rule.pattern == pattern; });
    if (same != rules_.end()) {
        same->substitute = std::move(substitute);
        return;
    }
    rules_.push_back({std::move(pattern), std::move(substitute)});
}

const Substitute* SubstitutionRules::match(const std::string& name, const std::string& id,
                                           const std::string& path) const {
    for (const Rule& rule : rules_) {
        if (rule.pattern == name || rule.pattern == id || wildcard_match(path, rule.pattern)) {
            return &rule.substitute;
        }
    }
    return nullptr;
}

// Iterative, with one place to go back to: linear in practice, at worst
// text * pattern steps, never exponential.
bool wildcard_match(const std::string& text, const std::string& pattern) {
    std::size_t t = 0, p = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace kestrun::core
