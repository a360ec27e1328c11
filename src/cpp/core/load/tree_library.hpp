#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "load/xml_document.hpp"

namespace kestrun::core {

// Included files may include others; a chain this long is a mistake, and the
// loader follows it recursively.
constexpr int kMaxIncludeDepth = 64;

// One <BehaviorTree> and the document it is written in.
struct TreeDefinition {
    const XmlDocument* document;
    XmlElement element;
};

// The ports a <TreeNodesModel> gives a subtree: a port without a default must
// be remapped by every use (unless it autoremaps); one with a default gets it.
using SubTreeModel = std::map<std::string, std::optional<std::string>>;

// Every BehaviorTree of a description and of the files it includes, checked
// for what can be checked without building them, and the one that runs.
// Needs no Python: it runs while the GIL is let go.
class TreeLibrary {
public:
    using IsNodeId = std::function<bool(const std::string&)>;

    // `file` is the description's own file, empty for a text given directly:
    // a relative <include path> is resolved against the including file's
    // folder, and against the working directory for a text.
    TreeLibrary(const std::string& text, const std::filesystem::path& file, IsNodeId is_node_id);

    const std::string& main_tree() const { return main_tree_; }
    const std::vector<std::string>& ids() const { return ids_; }  // load order
    const TreeDefinition& tree(const std::string& id) const { return trees_.at(id); }
    bool has_tree(const std::string& id) const { return trees_.count(id) != 0; }
    const SubTreeModel* model(const std::string& id) const;

private:
    void load(std::unique_ptr<XmlDocument> document, const std::filesystem::path& folder, bool first);
    void include(const XmlDocument& document, XmlElement element, const std::filesystem::path& folder);
    void add_tree(const XmlDocument& document, XmlElement element, std::size_t siblings);
    void add_models(const XmlDocument& document, XmlElement element);
    void choose_main_tree(const XmlDocument& first, std::optional<std::string> named);

    IsNodeId is_node_id_;
    std::vector<std::unique_ptr<XmlDocument>> documents_;
    std::vector<std::filesystem::path> chain_;  // files being loaded, outermost first
    std::vector<std::filesystem::path> loaded_;
    std::unordered_map<std::string, TreeDefinition> trees_;
    std::vector<std::string> ids_;
    std::unordered_map<std::string, SubTreeModel> models_;
    std::string main_tree_;
    int unnamed_trees_ = 0;
};

}  // namespace kestrun::core
