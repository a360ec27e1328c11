#include "load/xml_document.hpp"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "load/xml_text_scan.hpp"

namespace kestrun::core {

namespace {

// The value without the spaces around it, as a reference is recognised.
std::string_view trimmed(const std::string& value) {
    const std::size_t begin = value.find_first_not_of(' ');
    if (begin == std::string::npos) {
        return {};
    }
    const std::size_t end = value.find_last_not_of(' ');
    return std::string_view(value).substr(begin, end + 1 - begin);
}

}  // namespace

bool is_reference(const std::string& value) {
    const std::string_view inner = trimmed(value);
    return inner.size() >= 2 && inner.front() == '{' && inner.back() == '}';
}

std::string reference_key(const std::string& value) {
    const std::string_view inner = trimmed(value);
    return inner.size() >= 2 ? std::string(inner.substr(1, inner.size() - 2)) : std::string();
}

std::optional<std::string> port_key(const std::string& port, const std::string& value) {
    if (value == "{=}" || value == "=") {
        return port;
    }
    if (is_reference(value)) {
        return reference_key(value);
    }
    return std::nullopt;
}

// ---- XmlElement

const char* XmlElement::name() const { return type_ != nullptr ? type_ : raw_->Name(); }

int XmlElement::line() const { return raw_->GetLineNum(); }

// ---- ElementAttributes

std::optional<std::string> ElementAttributes::take(const std::string& name) {
    const std::vector<Attribute>& items = list_->items;
    std::size_t found = items.size();
    if (!list_->index.empty()) {
        if (auto hit = list_->index.find(name); hit != list_->index.end()) {
            found = hit->second;
        }
    } else {
        found = static_cast<std::size_t>(
            std::find_if(items.begin(), items.end(), [&](const Attribute& item) { return item.name == name; }) -
            items.begin());
    }
    if (found == items.size()) {
        return std::nullopt;
    }
    claimed_[found] = true;
    return items[found].value;
}

const ElementAttributes::Attribute* ElementAttributes::first_unclaimed() const {
    for (std::size_t i = 0; i < claimed_.size(); ++i) {
        // _description is a note for people (Groot2 writes it on trees and nodes), accepted
        // anywhere BehaviorTree.CPP keeps it aside, and read by nobody.
        if (!claimed_[i] && list_->items[i].name != "_description") {
            return &list_->items[i];
        }
    }
    return nullptr;
}

// ---- XmlDocument

namespace {

// "XML_ERROR_MISMATCHED_ELEMENT" -> "mismatched element"
std::string parse_error_text(const tinyxml2::XMLDocument& document) {
    std::string name = tinyxml2::XMLDocument::ErrorIDToName(document.ErrorID());
    const std::string prefix = "XML_ERROR_";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    }
    for (char& c : name) {
        c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

XmlDocument::XmlDocument(const std::string& text, std::string file)
    : file_(std::move(file)), document_(std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE)) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        throw TreeLoadError(where(1) + "the tree description is empty");
    }
    try {
        scan_xml_text(text);
    } catch (const TreeLoadError& error) {
        throw TreeLoadError(file_.empty() ? error.what() : file_ + ", " + error.what());
    }
    if (document_->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        throw TreeLoadError(where(std::max(1, document_->ErrorLineNum())) +
                            "malformed XML: " + parse_error_text(*document_));
    }
    check_parsed_characters();
    for (const tinyxml2::XMLNode* top = document_->FirstChild(); top != nullptr; top = top->NextSibling()) {
        if (const tinyxml2::XMLElement* element = top->ToElement()) {
            if (root_) {
                fail(XmlElement(element), "a second top-level element; the description has a single <root>");
            }
            root_ = XmlElement(element);
        } else if (top->ToText() != nullptr) {
            throw TreeLoadError(where(top->GetLineNum()) + "text outside <root>");
        }
    }
    if (!root_) {
        throw TreeLoadError(where(1) + "no <root> element");
    }
    if (std::string(root_.name()) != "root") {
        fail(root_, "the document element must be <root>");
    }
}

XmlDocument::~XmlDocument() = default;

void XmlDocument::check_parsed_characters() const {
    const auto check = [this](const tinyxml2::XMLNode* at, const char* element, const std::string& part,
                              const char* text) {
        if (const std::string problem = disallowed_character(text); !problem.empty()) {
            throw TreeLoadError(where(at->GetLineNum()) + "<" + clip(element) + ">: " + part + problem + kNotAllowed);
        }
    };
    // Depth first without recursion: the document may nest deeper than the stack allows.
    const tinyxml2::XMLNode* node = document_->FirstChild();
    while (node != nullptr) {
        if (const tinyxml2::XMLElement* element = node->ToElement()) {
            check(node, element->Name(), "", element->Name());
            for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                check(node, element->Name(), "attribute '" + clip(attribute->Name()) + "': ", attribute->Name());
                check(node, element->Name(), "attribute '" + clip(attribute->Name()) + "': ", attribute->Value());
            }
        } else if (node->ToText() != nullptr) {
            const tinyxml2::XMLElement* parent = node->Parent() ? node->Parent()->ToElement() : nullptr;
            check(node, parent ? parent->Name() : "root", "text: ", node->Value());
        }
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            continue;
        }
        while (node != nullptr && node->NextSibling() == nullptr) {
            node = node->Parent();
        }
        if (node != nullptr) {
            node = node->NextSibling();
        }
    }
}

std::string XmlDocument::where(int line) const {
    return (file_.empty() ? "" : file_ + ", ") + "line " + std::to_string(line) + ": ";
}

std::string XmlDocument::location(XmlElement at) const { return where(at.line()) + "<" + clip(at.name()) + ">: "; }

void XmlDocument::fail(XmlElement at, const std::string& what) const { throw TreeLoadError(location(at) + what); }

ElementAttributes XmlDocument::attributes(XmlElement element) const {
    std::shared_ptr<const AttributeList>& cached = attributes_[element.identity()];
    if (!cached) {
        // Names are unique here: the text scan refused a repeated one.
        auto list = std::make_shared<AttributeList>();
        for (const tinyxml2::XMLAttribute* attribute = element.raw_->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            list->items.push_back({attribute->Name(), attribute->Value()});
        }
        if (list->items.size() > 8) {
            for (std::size_t i = 0; i < list->items.size(); ++i) {
                list->index.emplace(list->items[i].name, i);
            }
        }
        cached = std::move(list);
    }
    return ElementAttributes(cached);
}

void XmlDocument::reject_unclaimed(XmlElement element, const ElementAttributes& attributes,
                                   const std::string& accepted) const {
    if (const auto* stray = attributes.first_unclaimed()) {
        fail(element, "attribute '" + clip(stray->name) +
                          "' is not a port of this node (it accepts: " + clip(accepted, 1000) + ")");
    }
}

void XmlDocument::reject_text(XmlElement element) const {
    for (const tinyxml2::XMLNode* child = element.raw_->FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (child->ToText() != nullptr) {  // CDATA included
            fail(element, "unexpected text content");
        }
    }
}

std::vector<XmlElement> XmlDocument::child_elements(XmlElement element) const {
    std::vector<XmlElement> children;
    for (const tinyxml2::XMLElement* child = element.raw_->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        children.push_back(XmlElement(child));
    }
    return children;
}

void XmlDocument::check_child_count(XmlElement element, std::size_t count, ChildRule rule) const {
    switch (rule) {
        case ChildRule::NONE:
            if (count != 0) {
                fail(element, "takes no children, has " + std::to_string(count));
            }
            break;
        case ChildRule::ONE:
            if (count != 1) {
                fail(element, "takes exactly one child, has " + std::to_string(count));
            }
            break;
        case ChildRule::AT_LEAST_ONE:
            if (count == 0) {
                fail(element, "needs at least one child");
            }
            break;
        case ChildRule::TWO_OR_THREE:
            if (count != 2 && count != 3) {
                fail(element, "takes 2 or 3 children, has " + std::to_string(count));
            }
            break;
    }
}

long long XmlDocument::integer(XmlElement element, const std::string& attribute, const std::string& text) const {
    long long value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        fail(element, "attribute " + attribute + "=" + in_quotes(text) + " is not an integer");
    }
    return value;
}

}  // namespace kestrun::core
