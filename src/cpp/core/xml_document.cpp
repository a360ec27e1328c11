#include "xml_document.hpp"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "xml_text_scan.hpp"

namespace kestrun_core {

// ---- XmlElement

const char* XmlElement::name() const { return raw_->Name(); }

int XmlElement::line() const { return raw_->GetLineNum(); }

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

XmlDocument::XmlDocument(const std::string& text)
    : document_(std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE)) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    throw TreeLoadError("line 1: the tree description is empty");
  }
  scan_xml_text(text);
  if (document_->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    throw TreeLoadError("line " + std::to_string(std::max(1, document_->ErrorLineNum())) +
                        ": malformed XML: " + parse_error_text(*document_));
  }
  for (const tinyxml2::XMLNode* top = document_->FirstChild(); top != nullptr; top = top->NextSibling()) {
    if (const tinyxml2::XMLElement* element = top->ToElement()) {
      if (root_) {
        fail(XmlElement(element), "a second top-level element; the description has a single <root>");
      }
      root_ = XmlElement(element);
    } else if (top->ToText() != nullptr) {
      throw TreeLoadError("line " + std::to_string(top->GetLineNum()) + ": text outside <root>");
    }
  }
  if (!root_) {
    throw TreeLoadError("line 1: no <root> element");
  }
  if (std::string(root_.name()) != "root") {
    fail(root_, "the document element must be <root>");
  }
}

XmlDocument::~XmlDocument() = default;

void XmlDocument::fail(XmlElement at, const std::string& what) const {
  throw TreeLoadError("line " + std::to_string(at.line()) + ": <" + at.name() + ">: " + what);
}

ElementAttributes XmlDocument::attributes(XmlElement element) const {
  // Attribute names are unique here: the text scan refused a repeated one.
  ElementAttributes attributes;
  for (const tinyxml2::XMLAttribute* attribute = element.raw_->FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    attributes.items().push_back({attribute->Name(), attribute->Value()});
  }
  return attributes;
}

void XmlDocument::reject_unclaimed(XmlElement element, const ElementAttributes& attributes,
                                   const std::string& accepted) const {
  if (const auto* stray = attributes.first_unclaimed()) {
    fail(element, "attribute '" + stray->name + "' is not a port of this node (it accepts: " + accepted + ")");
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
    fail(element, "attribute " + attribute + "=\"" + text + "\" is not an integer");
  }
  return value;
}

}  // namespace kestrun_core
