#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "load_error.hpp"

// The XML library stays behind this header: nothing else spells its types.
namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace kestrun::core {

// A `{key}` attribute value names a blackboard entry (spaces around the braces
// do not count); anything else is a literal.
bool is_reference(const std::string& value);
// The key inside the braces of a reference.
std::string reference_key(const std::string& value);
// The entry that `value`, given to `port`, names: `{key}`, or the port's own
// name for `{=}` (and `=`); none for a literal.
std::optional<std::string> port_key(const std::string& port, const std::string& value);

// One element of a parsed document; a small value, valid while its XmlDocument
// lives. An explicit form (<Action ID="Say"/>) is handed on standing for its
// node type, so name() answers "Say" while the line stays the element's.
class XmlElement {
public:
    XmlElement() = default;

    explicit operator bool() const { return raw_ != nullptr; }
    const char* name() const;
    int line() const;
    // The same element, standing for the node type `type` (which must outlive it).
    XmlElement as(const std::string& type) const { return XmlElement(raw_, type.c_str()); }
    const void* identity() const { return raw_; }

    friend bool operator==(XmlElement a, XmlElement b) { return a.raw_ == b.raw_; }
    friend bool operator!=(XmlElement a, XmlElement b) { return a.raw_ != b.raw_; }

private:
    friend class XmlDocument;
    explicit XmlElement(const tinyxml2::XMLElement* raw, const char* type = nullptr) : raw_(raw), type_(type) {}

    const tinyxml2::XMLElement* raw_ = nullptr;
    const char* type_ = nullptr;
};

// The attributes of one element, read once per element however often a subtree
// expansion meets it.
struct AttributeList {
    struct Attribute {
        std::string name;
        std::string value;
    };
    std::vector<Attribute> items;
    std::unordered_map<std::string, std::size_t> index;  // by name, for elements with many attributes
};

// An element's attributes, each to be claimed by the node being built; one that
// nobody claims is an attribute that is no port.
class ElementAttributes {
public:
    using Attribute = AttributeList::Attribute;

    ElementAttributes() : ElementAttributes(std::make_shared<const AttributeList>()) {}
    explicit ElementAttributes(std::shared_ptr<const AttributeList> list)
        : list_(std::move(list)), claimed_(list_->items.size(), false) {}

    // The value of `name`, now claimed; none when the element does not carry it.
    std::optional<std::string> take(const std::string& name);
    const Attribute* first_unclaimed() const;

    std::size_t size() const { return claimed_.size(); }
    const Attribute& at(std::size_t i) const { return list_->items[i]; }
    bool claimed(std::size_t i) const { return claimed_[i]; }
    void claim(std::size_t i) { claimed_[i] = true; }

private:
    std::shared_ptr<const AttributeList> list_;
    std::vector<bool> claimed_;
};

enum class ChildRule { NONE, ONE, AT_LEAST_ONE, TWO_OR_THREE };

// The parsed text, and the checks every element goes through, each failing with
// a TreeLoadError that points at the element's line (and names the file, for
// an included one).
class XmlDocument {
public:
    // Parses `text` and checks it has a single <root>. `file` is empty for a text
    // given directly; messages about an included file name it.
    explicit XmlDocument(const std::string& text, std::string file = {});
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    XmlElement root() const { return root_; }
    const std::string& file() const { return file_; }

    [[noreturn]] void fail(XmlElement at, const std::string& what) const;
    // How fail() begins its message about `at` ("line 7: <Repeat>: "), for an error found later.
    std::string location(XmlElement at) const;

    ElementAttributes attributes(XmlElement element) const;
    void reject_unclaimed(XmlElement element, const ElementAttributes& attributes, const std::string& accepted) const;
    void reject_text(XmlElement element) const;
    std::vector<XmlElement> child_elements(XmlElement element) const;
    void check_child_count(XmlElement element, std::size_t count, ChildRule rule) const;
    long long integer(XmlElement element, const std::string& attribute, const std::string& text) const;

private:
    std::string where(int line) const;
    // Every name, attribute value and text as the parser made it is valid UTF-8 of
    // characters XML 1.0 allows (a character reference may have made it otherwise).
    void check_parsed_characters() const;

    std::string file_;
    std::unique_ptr<tinyxml2::XMLDocument> document_;
    XmlElement root_;
    mutable std::unordered_map<const void*, std::shared_ptr<const AttributeList>> attributes_;
};

}  // namespace kestrun::core
