#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrun::script {

// A value a script computes with. Besides the four kinds a script can make (bool,
// integer, real, string) there is Empty, an entry nobody wrote, and Foreign: a value
// the host stored that the language cannot use (a script may only overwrite it).
class Value {
public:
    enum class Kind : std::uint8_t { EMPTY, BOOL, INT, DOUBLE, STRING, FOREIGN };

    // Names the type of a Foreign value in error messages; must outlive the value.
    struct Foreign {
        const char* type_name;
        bool operator==(const Foreign& other) const { return type_name == other.type_name; }
    };

    Value() = default;
    static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
    static Value integer(std::int64_t i) { return Value(Data(std::in_place_index<2>, i)); }
    static Value real(double d) { return Value(Data(std::in_place_index<3>, d)); }
    static Value string(std::string s) { return Value(Data(std::in_place_index<4>, std::move(s))); }
    static Value foreign(const char* type_name) { return Value(Data(std::in_place_index<5>, Foreign{type_name})); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool empty() const { return kind() == Kind::EMPTY; }
    bool is_bool() const { return kind() == Kind::BOOL; }
    bool is_int() const { return kind() == Kind::INT; }
    bool is_double() const { return kind() == Kind::DOUBLE; }
    bool is_string() const { return kind() == Kind::STRING; }
    bool is_foreign() const { return kind() == Kind::FOREIGN; }
    // Booleans count as the numbers 0 and 1, as in BehaviorTree.CPP.
    bool is_number() const { return is_bool() || is_int() || is_double(); }

    bool as_bool() const { return std::get<1>(data_); }
    std::int64_t as_int() const { return std::get<2>(data_); }
    double as_double() const { return std::get<3>(data_); }
    const std::string& as_string() const { return std::get<4>(data_); }
    const char* foreign_type() const { return std::get<5>(data_).type_name; }

    // A number's value as a double (bool as 0 or 1). Only for is_number().
    double number() const;

    // Makes the value the integer i, in place when it already is an integer
    // (a counter's update then neither destroys nor constructs anything).
    void set_integer(std::int64_t i) {
        if (std::int64_t* held = std::get_if<2>(&data_)) {
            *held = i;
        } else {
            data_.emplace<2>(i);
        }
    }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Foreign>;
    explicit Value(Data data) : data_(std::move(data)) {}
    Data data_;
};

// The kind's name as error messages spell it ("integer", "string", ...).
const char* kind_name(Value::Kind kind);
// For error messages: the value itself where short ('text', 42), else its kind.
std::string describe(const Value& value);

// How `..` writes a value: integers in decimal, whole reals without a fraction
// ("2"), other reals in the shortest form that reads back exactly, booleans as
// true / false, strings as they are.
std::string to_text(const Value& value);

// The number a string spells, if all of it (spaces around aside) is a decimal
// number: "12", " -1.5e3 ". Integer text gives INT, anything else DOUBLE; "0x10",
// "+5", "nan", "3 apples" and "" are no numbers.
bool parse_number(std::string_view text, Value& number);

}  // namespace kestrun::script
