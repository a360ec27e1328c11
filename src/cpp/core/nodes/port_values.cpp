#include "nodes/port_values.hpp"

#include <cmath>

namespace kestrun::core {

bool port_value(const script::Value& value, std::int64_t& out) {
    script::Value number = value;
    if (value.is_string() && !script::parse_number(value.as_string(), number)) {
        return false;
    }
    switch (number.kind()) {
        case script::Value::Kind::INT:
            out = number.as_int();
            return true;
        case script::Value::Kind::BOOL:
            out = number.as_bool() ? 1 : 0;
            return true;
        case script::Value::Kind::DOUBLE: {
            const double d = number.as_double();
            if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) {
                return false;
            }
            out = static_cast<std::int64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

bool port_value(const script::Value& value, double& out) {
    script::Value number = value;
    if (value.is_string() && !script::parse_number(value.as_string(), number)) {
        return false;
    }
    if (!number.is_number()) {
        return false;
    }
    out = number.number();
    return true;
}

bool port_value(const script::Value& value, bool& out) {
    if (value.is_bool()) {
        out = value.as_bool();
        return true;
    }
    if (value.is_string()) {
        const std::string& text = value.as_string();
        if (text == "true" || text == "True" || text == "TRUE" || text == "1") {
            out = true;
            return true;
        }
        if (text == "false" || text == "False" || text == "FALSE" || text == "0") {
            out = false;
            return true;
        }
        return false;
    }
    if (value.is_number() && (value.number() == 0.0 || value.number() == 1.0)) {
        out = value.number() == 1.0;
        return true;
    }
    return false;
}

bool port_value(const script::Value& value, std::string& out) {
    if (value.is_string() || value.is_number()) {
        out = script::to_text(value);
        return true;
    }
    return false;
}

bool port_value(const script::Value& value, NodeStatus& out) {
    if (!value.is_string()) {
        return false;
    }
    // IDLE is no result a node may give its parent.
    for (NodeStatus status : {NodeStatus::RUNNING, NodeStatus::SUCCESS, NodeStatus::FAILURE, NodeStatus::SKIPPED}) {
        if (value.as_string() == status_name(status)) {
            out = status;
            return true;
        }
    }
    return false;
}

const char* port_type_name(const std::int64_t&) { return "an integer"; }
const char* port_type_name(const double&) { return "a number"; }
const char* port_type_name(const bool&) { return "a boolean (true or false)"; }
const char* port_type_name(const std::string&) { return "a string"; }
const char* port_type_name(const NodeStatus&) { return "a status (SUCCESS, FAILURE, SKIPPED or RUNNING)"; }

}  // namespace kestrun::core
