#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace kestrun_core {

// Anything a tree description cannot be loaded for; the message starts with
// the line and the element ("line 7: <Repeat>: ...").
class TreeLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A `{key}` attribute value names a blackboard entry; anything else is a literal.
inline bool is_reference(const std::string& value) {
  return value.size() >= 2 && value.front() == '{' && value.back() == '}';
}

inline std::string reference_key(const std::string& value) { return value.substr(1, value.size() - 2); }

// An element's attributes, each to be claimed by the node being built; one that
// nobody claims is an attribute that is no port.
class ElementAttributes {
 public:
  struct Attribute {
    std::string name;
    std::string value;
    bool claimed = false;
  };

  std::optional<std::string> take(const std::string& name);
  const Attribute* first_unclaimed() const;
  std::vector<Attribute>& items() { return items_; }

 private:
  std::vector<Attribute> items_;
};

enum class ChildRule { NONE, ONE, AT_LEAST_ONE, TWO_OR_THREE };

// The parsed text, and the checks every element goes through, each failing with
// a TreeLoadError that points at the element's line.
class XmlDocument {
 public:
  // Parses `text` (which must outlive this object) and checks it has a single <root>.
  explicit XmlDocument(const std::string& text);

  pugi::xml_node root() const { return root_; }

  [[noreturn]] void fail(pugi::xml_node at, const std::string& what) const;

  ElementAttributes attributes(pugi::xml_node element) const;
  void reject_unclaimed(pugi::xml_node element, const ElementAttributes& attributes,
                        const std::string& accepted) const;
  void reject_text(pugi::xml_node element) const;
  std::vector<pugi::xml_node> child_elements(pugi::xml_node element) const;
  void check_child_count(pugi::xml_node element, std::size_t count, ChildRule rule) const;
  long long integer(pugi::xml_node element, const std::string& attribute, const std::string& text) const;

 private:
  std::size_t line_of(std::ptrdiff_t offset) const;

  const std::string& text_;
  std::vector<std::size_t> newlines_;
  pugi::xml_document document_;
  pugi::xml_node root_;
};

}  // namespace kestrun_core
