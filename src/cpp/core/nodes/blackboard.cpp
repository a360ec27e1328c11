#include "nodes/blackboard.hpp"

namespace kestrun::core {

namespace {

bool is_root_key(const std::string& key) { return !key.empty() && key.front() == '@'; }

}  // namespace

EntryPtr BlackboardScope::resolve(const std::string& key) {
    if (remapping_) {
        if (auto target = remapping_->keys.find(key); target != remapping_->keys.end()) {
            if (!target->second.literal) {
                return parent_->entry(target->second.text);
            }
            auto entry = std::make_shared<BlackboardEntry>();
            literals_->push_back({entry, &target->second.text});
            return entry;
        }
        if (remapping_->autoremap && key.front() != '_') {
            return parent_->entry(key);
        }
    }
    return std::make_shared<BlackboardEntry>();
}

EntryPtr BlackboardScope::entry(const std::string& key) {
    if (is_root_key(key)) {
        return root_->entry(key.substr(1));
    }
    if (auto found = entries_.find(key); found != entries_.end()) {
        return found->second;
    }
    EntryPtr made = key.empty() ? std::make_shared<BlackboardEntry>() : resolve(key);
    entries_.emplace(key, made);
    keys_.push_back(key);
    return made;
}

EntryPtr BlackboardScope::port_entry(const std::string& key) {
    EntryPtr made = entry(key);
    made->cell.declared = true;
    return made;
}

EntryPtr BlackboardScope::find(const std::string& key) const {
    if (is_root_key(key)) {
        return root_->find(key.substr(1));
    }
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

std::vector<std::pair<std::string, EntryPtr>> BlackboardScope::own_entries() const {
    std::vector<std::pair<std::string, EntryPtr>> own;
    own.reserve(keys_.size());
    for (const std::string& key : keys_) {
        if (remapping_) {
            const auto target = remapping_->keys.find(key);
            if (target != remapping_->keys.end() ? !target->second.literal
                                                 : remapping_->autoremap && !key.empty() && key.front() != '_') {
                continue;  // the parent's entry
            }
        }
        own.emplace_back(key, entries_.at(key));
    }
    return own;
}

}  // namespace kestrun::core
