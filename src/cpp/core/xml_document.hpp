#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "load_error.hpp"

// The XML library stays behind this header: nothing else spells its types.
namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace kestrun_core {

// A `{key}` attribute value names a blackboard entry; anything else is a literal.
inline bool is_reference(const std::string& value) {
  return value.size() >= 2 && value.front() == '{' && value.back() == '}';
}

inline std::string reference_key(const std::string& value) { return value.substr(1, value.size() - 2); }

// One element of a parsed document; a small value, valid while its XmlDocument lives.
class XmlElement {
 public:
  XmlElement() = default;

  explicit operator bool() const { return raw_ != nullptr; }
  const char* name() const;
  int line() const;

  friend bool operator==(XmlElement a, XmlElement b) { return a.raw_ == b.raw_; }
  friend bool operator!=(XmlElement a, XmlElement b) { return a.raw_ != b.raw_; }

 private:
  friend class XmlDocument;
  explicit XmlElement(const tinyxml2::XMLElement* raw) : raw_(raw) {}

  const tinyxml2::XMLElement* raw_ = nullptr;
};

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
  // Parses `text` and checks it has a single <root>.
  explicit XmlDocument(const std::string& text);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  XmlElement root() const { return root_; }

  [[noreturn]] void fail(XmlElement at, const std::string& what) const;

  ElementAttributes attributes(XmlElement element) const;
  void reject_unclaimed(XmlElement element, const ElementAttributes& attributes, const std::string& accepted) const;
  void reject_text(XmlElement element) const;
  std::vector<XmlElement> child_elements(XmlElement element) const;
  void check_child_count(XmlElement element, std::size_t count, ChildRule rule) const;
  long long integer(XmlElement element, const std::string& attribute, const std::string& text) const;

 private:
  std::unique_ptr<tinyxml2::XMLDocument> document_;
  XmlElement root_;
};

}  // namespace kestrun_core
