#include "script/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kestrun::script {

namespace {

// Every integer up to 2^53 is exact as a double.
constexpr double kExactIntegers = 9007199254740992.0;

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits, an optional leading '-', at most one '.', an exponent: checked first so that
// from_chars' own extensions ("inf", "nan", hexadecimal) never count as numbers.
bool spells_decimal(std::string_view text, bool& integral) {
    bool digits = false;
    bool dot = false;
    bool exponent = false;
    integral = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool after_exponent = i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E');
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '-' && (i == 0 || after_exponent)) {
        } else if (c == '+' && after_exponent) {
        } else if (c == '.' && !dot && !exponent) {
            dot = true;
            integral = false;
        } else if ((c == 'e' || c == 'E') && digits && !exponent) {
            exponent = true;
            integral = false;
            digits = false;
        } else {
            return false;
        }
    }
    return digits;
}

}  // namespace

double Value::number() const {
    switch (kind()) {
        case Kind::BOOL:
            return as_bool() ? 1.0 : 0.0;
        case Kind::INT:
            return static_cast<double>(as_int());
        default:
            return as_double();
    }
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

const char* kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::EMPTY:
            return "nothing";
        case Value::Kind::BOOL:
            return "boolean";
        case Value::Kind::INT:
            return "integer";
        case Value::Kind::DOUBLE:
            return "real";
        case Value::Kind::STRING:
            return "string";
        case Value::Kind::FOREIGN:
            return "foreign value";
    }
    return "?";
}

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::STRING:
            if (value.as_string().size() <= 40) {
                return "'" + value.as_string() + "'";
            }
            return "a string of " + std::to_string(value.as_string().size()) + " characters";
        case Value::Kind::FOREIGN:
            return std::string("a value of type ") + value.foreign_type();
        case Value::Kind::EMPTY:
            return "nothing";
        default:
            return to_text(value);
    }
}

std::string to_text(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::BOOL:
            return value.as_bool() ? "true" : "false";
        case Value::Kind::INT:
            return std::to_string(value.as_int());
        case Value::Kind::DOUBLE: {
            const double d = value.as_double();
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExactIntegers) {
                return std::to_string(static_cast<std::int64_t>(d));
            }
            char buffer[64];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);  // shortest exact form
            return std::string(buffer, result.ptr);
        }
        case Value::Kind::STRING:
            return value.as_string();
        case Value::Kind::FOREIGN:
            return std::string("<") + value.foreign_type() + ">";
        case Value::Kind::EMPTY:
            return "";
    }
    return "";
}

bool parse_number(std::string_view text, Value& number) {
    text = trimmed(text);
    bool integral = true;
    if (!spells_decimal(text, integral)) {
        return false;
    }
    const char* const end = text.data() + text.size();
    if (integral) {
        std::int64_t i = 0;
        const auto [stop, error] = std::from_chars(text.data(), end, i);
        if (error == std::errc() && stop == end) {
            number = Value::integer(i);
            return true;
        }
        // beyond int64: read as a real below
    }
    double d = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, d);
    if (error != std::errc() || stop != end || !std::isfinite(d)) {
        return false;
    }
    number = Value::real(d);
    return true;
}

}  // namespace kestrun::script
