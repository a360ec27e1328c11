#pragma once

#include <memory>
#include <optional>
#include <string>

#include "load/xml_document.hpp"
#include "nodes/blackboard.hpp"
#include "nodes/node_scripts.hpp"
#include "nodes/port_values.hpp"
#include "script/program.hpp"

namespace kestrun::core {

// What building one built-in node reads from its element: the attributes (claimed
// as they are read, listed for the "it accepts: ..." message), its scripts, and
// the blackboard scope its keys live in. Every mistake is a load error at the element.
class BuiltinAttributes {
public:
    BuiltinAttributes(const XmlDocument& xml, XmlElement element, ElementAttributes& attributes, BlackboardScope& scope,
                      const script::EnumTable& enums)
        : xml_(xml), element_(element), attributes_(attributes), scope_(scope), enums_(enums) {}

    // An input port: a literal read as T now, or a {key} (or {=}) read at every tick.
    // Without a default, leaving the port out is an error.
    template <typename T>
    InputPort<T> input(const std::string& port, std::optional<T> fallback = std::nullopt);
    // An input port that may be left out (none then).
    template <typename T>
    std::optional<InputPort<T>> optional_input(const std::string& port);
    // A port that names a blackboard entry: "key" or "{key}".
    EntryPtr entry(const std::string& port, std::string* key = nullptr);
    // An output port, which must be "{key}" where given; null when left out.
    EntryPtr output(const std::string& port);
    // A port holding a script, parsed now.
    script::Program script(const std::string& port);
    // The raw text of a port, if given.
    std::optional<std::string> text(const std::string& port) {
        note(port);
        return attributes_.take(port);
    }

    [[noreturn]] void fail(const std::string& what) const { xml_.fail(element_, what); }
    const std::string& accepted() const { return accepted_; }
    BlackboardScope& scope() const { return scope_; }
    const script::EnumTable& enums() const { return enums_; }

private:
    void note(const std::string& port) { accepted_ += ", " + port; }
    template <typename T>
    T literal(const std::string& port, const std::string& text) const;

    const XmlDocument& xml_;
    XmlElement element_;
    ElementAttributes& attributes_;
    BlackboardScope& scope_;
    const script::EnumTable& enums_;
    std::string accepted_ = "name";
};

// Parses a script for the element's node (a syntax error is a load error quoting it).
script::Program compile_script(const XmlDocument& xml, XmlElement element, const std::string& attribute,
                               const std::string& text, BlackboardScope& scope, const script::EnumTable& enums);

// Claims the pre- and post-condition attributes (_skipIf, _onSuccess, ...) any
// element may carry and parses them; null when there are none.
std::unique_ptr<NodeScripts> take_condition_scripts(const XmlDocument& xml, XmlElement element,
                                                    ElementAttributes& attributes, BlackboardScope& scope,
                                                    const script::EnumTable& enums);

}  // namespace kestrun::core
