#include "load/builtin_ports.hpp"

namespace kestrun::core {

template <typename T>
T BuiltinAttributes::literal(const std::string& port, const std::string& text) const {
    T value{};
    if (!port_value(script::Value::string(text), value)) {
        fail("attribute " + port + "=" + in_quotes(text) + " is not " + port_type_name(value));
    }
    return value;
}

template <typename T>
InputPort<T> BuiltinAttributes::input(const std::string& port, std::optional<T> fallback) {
    const std::optional<std::string> value = text(port);
    if (!value) {
        if (!fallback) {
            fail("missing attribute " + port);
        }
        return InputPort<T>(*fallback);
    }
    if (const std::optional<std::string> key = port_key(port, *value)) {
        if (key->empty()) {
            fail("port " + port + "=\"{}\" names no blackboard key");
        }
        return InputPort<T>(scope_.port_entry(*key), *key);
    }
    return InputPort<T>(literal<T>(port, *value));
}

template <typename T>
std::optional<InputPort<T>> BuiltinAttributes::optional_input(const std::string& port) {
    const std::optional<std::string> value = attributes_.take(port);
    note(port);
    if (!value) {
        return std::nullopt;
    }
    if (const std::optional<std::string> key = port_key(port, *value)) {
        if (key->empty()) {
            fail("port " + port + "=\"{}\" names no blackboard key");
        }
        return InputPort<T>(scope_.port_entry(*key), *key);
    }
    return InputPort<T>(literal<T>(port, *value));
}

template std::optional<InputPort<std::string>> BuiltinAttributes::optional_input(const std::string&);
template InputPort<std::int64_t> BuiltinAttributes::input(const std::string&, std::optional<std::int64_t>);
template InputPort<bool> BuiltinAttributes::input(const std::string&, std::optional<bool>);
template InputPort<std::string> BuiltinAttributes::input(const std::string&, std::optional<std::string>);
template InputPort<NodeStatus> BuiltinAttributes::input(const std::string&, std::optional<NodeStatus>);

EntryPtr BuiltinAttributes::entry(const std::string& port, std::string* key_out) {
    const std::optional<std::string> value = text(port);
    if (!value) {
        fail("missing attribute " + port);
    }
    const std::optional<std::string> reference = port_key(port, *value);
    const std::string key = reference.value_or(*value);
    if (key.empty()) {
        fail("port " + port + " names no blackboard key");
    }
    if (key_out != nullptr) {
        *key_out = key;
    }
    // Written {key}, the port is remapped like any other and makes the entry exist;
    // a bare key (UnsetBlackboard key="A") is only a name.
    return reference ? scope_.port_entry(key) : scope_.entry(key);
}

EntryPtr BuiltinAttributes::output(const std::string& port) {
    const std::optional<std::string> value = text(port);
    if (!value) {
        return nullptr;
    }
    const std::optional<std::string> key = port_key(port, *value);
    if (!key) {
        fail("output port " + port + "=" + in_quotes(*value) + " must name a blackboard entry, as {key}");
    }
    if (key->empty()) {
        fail("port " + port + "=\"{}\" names no blackboard key");
    }
    return scope_.port_entry(*key);
}

script::Program BuiltinAttributes::script(const std::string& port) {
    const std::optional<std::string> value = text(port);
    if (!value) {
        fail("missing attribute " + port);
    }
    if (is_reference(*value)) {
        // Scripts are parsed once, when the tree loads; one kept in an entry could change at any tick.
        fail("attribute " + port + "=" + in_quotes(*value) +
             ": a script is written in the attribute itself; reading it from a blackboard key is not supported");
    }
    return compile_script(xml_, element_, port, *value, scope_, enums_);
}

script::Program compile_script(const XmlDocument& xml, XmlElement element, const std::string& attribute,
                               const std::string& text, BlackboardScope& scope, const script::EnumTable& enums) {
    const script::Resolver resolve = [&scope](const std::string& name) {
        EntryPtr entry = scope.entry(name);
        return std::shared_ptr<script::Cell>(entry, &entry->cell);
    };
    try {
        return script::Program::compile(text, resolve, &enums);
    } catch (const script::SyntaxError& error) {
        xml.fail(element, attribute + " script " + in_quotes(text) + ": " + error.what());
    }
}

std::unique_ptr<NodeScripts> take_condition_scripts(const XmlDocument& xml, XmlElement element,
                                                    ElementAttributes& attributes, BlackboardScope& scope,
                                                    const script::EnumTable& enums) {
    std::unique_ptr<NodeScripts> scripts;
    const auto add = [&](const char* attribute, auto which) {
        if (const std::optional<std::string> text = attributes.take(attribute)) {
            if (!scripts) {
                scripts = std::make_unique<NodeScripts>();
            }
            scripts->set(which, compile_script(xml, element, attribute, *text, scope, enums));
        }
    };
    for (std::size_t i = 0; i < kPreConditionAttributes.size(); ++i) {
        add(kPreConditionAttributes[i], static_cast<PreCondition>(i));
    }
    for (std::size_t i = 0; i < kPostConditionAttributes.size(); ++i) {
        add(kPostConditionAttributes[i], static_cast<PostCondition>(i));
    }
    return scripts;
}

}  // namespace kestrun::core
