#include "xml_document.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrun_core {

// ---- ElementAttributes

std::optional<std::string> ElementAttributes::take(const std::string& name) {
  for (Attribute& attribute : items_) {
    if (attribute.name == name) {
      attribute.claimed = true;
      return attribute.value;
    }
  }
  return std::nullopt;
}

const ElementAttributes::Attribute* ElementAttributes::first_unclaimed() const {
  for (const Attribute& attribute : items_) {
    if (!attribute.claimed) {
      return &attribute;
    }
  }
  return nullptr;
}

// ---- XmlDocument

XmlDocument::XmlDocument(const std::string& text) : text_(text) {
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      newlines_.push_back(i);
    }
  }
  if (std::all_of(text_.begin(), text_.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    throw TreeLoadError("line 1: the tree description is empty");
  }
  const pugi::xml_parse_result parsed =
      document_.load_buffer(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    throw TreeLoadError("line " + std::to_string(line_of(parsed.offset)) + ": malformed XML: " +
                        parsed.description());
  }
  for (pugi::xml_node top : document_.children()) {
    if (top.type() == pugi::node_element) {
      if (root_) {
        fail(top, "a second top-level element; the description has a single <root>");
      }
      root_ = top;
    } else if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata) {
      throw TreeLoadError("line " + std::to_string(line_of(top.offset_debug())) + ": text outside <root>");
    }
  }
  if (!root_) {
    throw TreeLoadError("line 1: no <root> element");
  }
  if (std::string(root_.name()) != "root") {
    fail(root_, "the document element must be <root>");
  }
}

void XmlDocument::fail(pugi::xml_node at, const std::string& what) const {
  throw TreeLoadError("line " + std::to_string(line_of(at.offset_debug())) + ": <" + at.name() + ">: " + what);
}

std::size_t XmlDocument::line_of(std::ptrdiff_t offset) const {
  if (offset < 0) {
    return 1;
  }
  const auto before = std::lower_bound(newlines_.begin(), newlines_.end(), static_cast<std::size_t>(offset));
  return 1 + static_cast<std::size_t>(before - newlines_.begin());
}

ElementAttributes XmlDocument::attributes(pugi::xml_node element) const {
  ElementAttributes attributes;
  for (pugi::xml_attribute attribute : element.attributes()) {
    const std::string name = attribute.name();
    for (const auto& earlier : attributes.items()) {
      if (earlier.name == name) {
        fail(element, "attribute '" + name + "' is given twice");
      }
    }
    attributes.items().push_back({name, attribute.value()});
  }
  return attributes;
}

void XmlDocument::reject_unclaimed(pugi::xml_node element, const ElementAttributes& attributes,
                                   const std::string& accepted) const {
  if (const auto* stray = attributes.first_unclaimed()) {
    fail(element, "attribute '" + stray->name + "' is not a port of this node (it accepts: " + accepted + ")");
  }
}

void XmlDocument::reject_text(pugi::xml_node element) const {
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      fail(element, "unexpected text content");
    }
  }
}

std::vector<pugi::xml_node> XmlDocument::child_elements(pugi::xml_node element) const {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) {
      children.push_back(child);
    }
  }
  return children;
}

void XmlDocument::check_child_count(pugi::xml_node element, std::size_t count, ChildRule rule) const {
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

long long XmlDocument::integer(pugi::xml_node element, const std::string& attribute, const std::string& text) const {
  long long value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    fail(element, "attribute " + attribute + "=\"" + text + "\" is not an integer");
  }
  return value;
}

}  // namespace kestrun_core
