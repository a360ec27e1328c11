#include "observe/tree_xml.hpp"

#include <cstdint>
#include <unordered_map>

namespace kestrun::core {

namespace {

// Escaped as TinyXML-2's printer escapes (BehaviorTree.CPP prints with it): all five
// entities in attribute values, & < > in text.
void append_escaped(std::string& out, const std::string& text, bool attribute) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\'':
                out += attribute ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
}

// Indented by four spaces a level, one element a line, as TinyXML-2's printer writes.
class Printer {
public:
    void open(const std::string& tag, int depth) {
        out_.append(static_cast<std::size_t>(depth) * 4, ' ');
        out_ += '<';
        out_ += tag;
    }
    void attribute(const std::string& name, const std::string& value) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        append_escaped(out_, value, true);
        out_ += '"';
    }
    void end_open(bool empty) { out_ += empty ? "/>\n" : ">\n"; }
    void text_and_close(const std::string& tag, const std::string& text) {
        out_ += '>';
        append_escaped(out_, text, false);
        out_ += "</" + tag + ">\n";
    }
    void close(const std::string& tag, int depth) {
        out_.append(static_cast<std::size_t>(depth) * 4, ' ');
        out_ += "</" + tag + ">\n";
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

struct Block {
    std::string tree_id;
    std::string fullpath;
    std::uint32_t root;
};

class TreeWriter {
public:
    TreeWriter(const std::vector<TreeObservation::NodeInfo>& nodes, const std::vector<WrittenNode>& written,
               const std::vector<NodeModel>& models)
        : nodes_(nodes), written_(written), children_(nodes.size() + 1), block_of_(nodes.size() + 1, 0) {
        for (const NodeModel& model : models) {
            models_.emplace(model.id, &model);
        }
        for (const TreeObservation::NodeInfo& node : nodes) {
            if (node.parent_uid != 0) {
                children_[node.parent_uid].push_back(node.uid);
            }
        }
    }

    void write(const std::string& main_tree_id, const std::vector<NodeModel>& models, Printer& out) {
        if (nodes_.empty()) {
            return;
        }
        // Subtrees are listed in the order their SubTree nodes were made: the pre-order.
        blocks_.push_back({main_tree_id, "", 1});
        for (const TreeObservation::NodeInfo& node : nodes_) {
            if (node.parent_uid != 0 && block_of_[node.uid] == 0) {
                block_of_[node.uid] = block_of_[node.parent_uid];
            }
            if (node.kind == NodeKind::SUBTREE && !children_[node.uid].empty()) {
                const WrittenElement& use = *written_[node.uid - 1].element;
                const std::string& outer = blocks_[block_of_[node.uid]].fullpath;
                std::string path = outer.empty() ? "" : outer + "/";
                path += use.named ? *node.name : use.subtree_id + "::" + std::to_string(node.uid);
                const std::uint32_t inner = children_[node.uid].front();
                block_of_[inner] = static_cast<std::uint32_t>(blocks_.size());
                blocks_.push_back({use.subtree_id, std::move(path), inner});
            }
        }
        for (const Block& block : blocks_) {
            out.open("BehaviorTree", 1);
            out.attribute("ID", block.tree_id);
            out.attribute("_fullpath", block.fullpath);
            out.end_open(false);
            write_node(block.root, 2, out);
            out.close("BehaviorTree", 1);
        }
        write_models(models, out);
    }

private:
    void write_node(std::uint32_t uid, int depth, Printer& out) {
        const TreeObservation::NodeInfo& node = nodes_[uid - 1];
        const WrittenElement& element = *written_[uid - 1].element;
        out.open(element.tag, depth);
        const bool subtree = node.kind == NodeKind::SUBTREE;
        if (subtree) {
            const std::string& outer = blocks_[block_of_[uid]].fullpath;
            std::string path = (outer.empty() ? "" : outer + "/") + *node.name;
            if (*node.name == element.subtree_id) {
                path += "::" + std::to_string(uid);
            }
            out.attribute("ID", element.subtree_id);
            out.attribute("_fullpath", path);
        } else {
            out.attribute("name", *node.name);
        }
        out.attribute("_uid", std::to_string(uid));
        for (std::size_t i = 0; i < element.port_count; ++i) {
            out.attribute(element.attributes[i].first, element.attributes[i].second);
        }
        // Input ports left out take their defaults, and are written with them (not a
        // SubTree's: its ports are only its remapping).
        if (const auto model = models_.find(element.tag); !subtree && model != models_.end()) {
            for (const NodeModel::Port& port : model->second->ports) {
                if (port.default_text && port.direction != NodeModel::Port::Direction::OUTPUT &&
                    !written_here(element, port.name)) {
                    out.attribute(port.name, *port.default_text);
                }
            }
        }
        for (std::size_t i = element.port_count; i < element.attributes.size(); ++i) {
            out.attribute(element.attributes[i].first, element.attributes[i].second);
        }
        const std::vector<std::uint32_t>& children = children_[uid];
        // A SubTree's tree is a block of its own.
        if (subtree || children.empty()) {
            out.end_open(true);
            return;
        }
        out.end_open(false);
        for (const std::uint32_t child : children) {
            write_node(child, depth + 1, out);
        }
        out.close(element.tag, depth);
    }

    static bool written_here(const WrittenElement& element, const std::string& port) {
        for (const auto& attribute : element.attributes) {
            if (attribute.first == port) {
                return true;
            }
        }
        return false;
    }

    static void write_models(const std::vector<NodeModel>& models, Printer& out) {
        out.open("TreeNodesModel", 1);
        if (models.empty()) {
            out.end_open(true);
            return;
        }
        out.end_open(false);
        for (const NodeModel& model : models) {
            const std::string kind = kind_name(model.kind);
            out.open(kind, 2);
            out.attribute("ID", model.id);
            if (model.ports.empty()) {
                out.end_open(true);
                continue;
            }
            out.end_open(false);
            for (const NodeModel::Port& port : model.ports) {
                const char* tag = port.direction == NodeModel::Port::Direction::INPUT    ? "input_port"
                                  : port.direction == NodeModel::Port::Direction::OUTPUT ? "output_port"
                                                                                         : "inout_port";
                out.open(tag, 3);
                out.attribute("name", port.name);
                out.attribute("type", port.type);
                if (port.default_text) {
                    out.attribute("default", *port.default_text);
                }
                if (port.description.empty()) {
                    out.end_open(true);
                } else {
                    out.text_and_close(tag, port.description);
                }
            }
            out.close(kind, 2);
        }
        out.close("TreeNodesModel", 1);
    }

    const std::vector<TreeObservation::NodeInfo>& nodes_;
    const std::vector<WrittenNode>& written_;
    std::vector<std::vector<std::uint32_t>> children_;  // by uid
    std::vector<std::uint32_t> block_of_;                // by uid: the index of its block
    std::vector<Block> blocks_;
    std::unordered_map<std::string, const NodeModel*> models_;
};

}  // namespace

std::string write_tree_xml(const std::string& main_tree_id, const std::vector<TreeObservation::NodeInfo>& nodes,
                           const std::vector<WrittenNode>& written, const std::vector<NodeModel>& models) {
    Printer out;
    out.open("root", 0);
    out.attribute("BTCPP_format", "4");
    out.end_open(false);
    TreeWriter(nodes, written, models).write(main_tree_id, models, out);
    out.close("root", 0);
    return out.take();
}

}  // namespace kestrun::core
