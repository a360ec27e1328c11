// What each operator does. Types follow BehaviorTree.CPP's scripts, except that integers
// stay integers where the result is a whole number of the same kind (see program.hpp).
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "ast.hpp"
#include "script/pauses.hpp"
#include "script/program.hpp"

namespace kestrun::script {

namespace {

constexpr double kEqualityTolerance = static_cast<double>(std::numeric_limits<float>::epsilon());

[[noreturn]] void fail(const std::string& what) { throw RuntimeError(what); }

bool integral_number(const Value& v) { return v.is_int() || v.is_bool(); }
std::int64_t integer_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// A number, or a string that is entirely one (values from SubTree literals and
// SetBlackboard arrive as strings).
bool numeric(const Value& v, Value& out) {
    if (v.is_number()) {
        out = v;
        return true;
    }
    return v.is_string() && parse_number(v.as_string(), out);
}

// The whole number a value holds, for the bit operators.
bool whole(const Value& v, std::int64_t& out) {
    Value n;
    if (!numeric(v, n)) {
        return false;
    }
    if (integral_number(n)) {
        out = integer_of(n);
        return true;
    }
    const double d = n.as_double();
    if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) {
        return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
}

// `x` then `y` as one new string, refused past kMaxStringLength before anything is
// copied: a script doubling a string would otherwise take all memory in a few steps.
Value joined(std::string_view x, std::string_view y, const char* op) {
    if (x.size() + y.size() > kMaxStringLength) {
        fail(std::string("'") + op + "' would make a string of " + std::to_string(x.size() + y.size()) +
             " bytes; a script makes strings of at most " + std::to_string(kMaxStringLength) + " bytes (16 MiB)");
    }
    std::string s;
    s.reserve(x.size() + y.size());
    s.append(x).append(y);
    pause_point(1 + s.size() / 1024);
    return Value::string(std::move(s));
}

std::string not_a_number(const Value& v, const char* op) {
    std::string message = "operand " + describe(v) + " of '" + op + "' is not a number";
    if (v.is_string() && (std::string(op) == "+" || std::string(op) == "+=")) {
        message += " (use '..' to join a string with a number)";
    }
    return message;
}

Value arithmetic(BinaryOp op, const Value& a, const Value& b, const char* op_text) {
    if (op == BinaryOp::ADD && a.is_string() && b.is_string()) {
        return joined(a.as_string(), b.as_string(), op_text);
    }
    Value x;
    Value y;
    if (!numeric(a, x)) {
        fail(not_a_number(a, op_text));
    }
    if (!numeric(b, y)) {
        fail(not_a_number(b, op_text));
    }
    if (op != BinaryOp::DIVIDE && integral_number(x) && integral_number(y)) {
        const std::int64_t i = integer_of(x);
        const std::int64_t j = integer_of(y);
        std::int64_t r = 0;
        bool overflow = false;
        switch (op) {
            case BinaryOp::ADD:
                overflow = __builtin_add_overflow(i, j, &r);
                break;
            case BinaryOp::SUBTRACT:
                overflow = __builtin_sub_overflow(i, j, &r);
                break;
            default:
                overflow = __builtin_mul_overflow(i, j, &r);
                break;
        }
        if (!overflow) {
            return Value::integer(r);
        }
    }
    const double u = x.number();
    const double v = y.number();
    switch (op) {
        case BinaryOp::ADD:
            return Value::real(u + v);
        case BinaryOp::SUBTRACT:
            return Value::real(u - v);
        case BinaryOp::MULTIPLY:
            return Value::real(u * v);
        default:
            return Value::real(u / v);
    }
}

bool holds(CompareOp op, int order) {
    switch (op) {
        case CompareOp::EQUAL:
            return order == 0;
        case CompareOp::NOT_EQUAL:
            return order != 0;
        case CompareOp::LESS:
            return order < 0;
        case CompareOp::GREATER:
            return order > 0;
        case CompareOp::LESS_EQUAL:
            return order <= 0;
        case CompareOp::GREATER_EQUAL:
            return order >= 0;
    }
    return false;
}

// -1, 0 or 1. Reals count as equal within a float's epsilon, as in BehaviorTree.CPP.
int order_numbers(const Value& x, const Value& y) {
    if (integral_number(x) && integral_number(y)) {
        const std::int64_t i = integer_of(x);
        const std::int64_t j = integer_of(y);
        return i < j ? -1 : i > j ? 1 : 0;
    }
    const double u = x.number();
    const double v = y.number();
    if (std::fabs(u - v) <= kEqualityTolerance) {
        return 0;
    }
    return u < v ? -1 : 1;
}

// A string compared with a number: "true" / "false" or the number it spells.
bool string_as_number(const Value& s, Value& out) {
    if (s.as_string() == "true" || s.as_string() == "false") {
        out = Value::boolean(s.as_string() == "true");
        return true;
    }
    return parse_number(s.as_string(), out);
}

bool compare(CompareOp op, const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        return holds(op, order_numbers(a, b));
    }
    if (a.is_string() && b.is_string()) {
        Value x;
        Value y;
        // Two numbers from string sources (SubTree literals) compare as numbers.
        if (parse_number(a.as_string(), x) && parse_number(b.as_string(), y)) {
            return holds(op, order_numbers(x, y));
        }
        const int order = a.as_string().compare(b.as_string());
        return holds(op, order < 0 ? -1 : order > 0 ? 1 : 0);
    }
    if (a.is_string() || b.is_string()) {
        const Value& text = a.is_string() ? a : b;
        Value number;
        if (!string_as_number(text, number)) {
            fail("cannot compare " + describe(a) + " with " + describe(b) + " using '" + spelling(op) + "'");
        }
        return a.is_string() ? holds(op, order_numbers(number, b)) : holds(op, order_numbers(a, number));
    }
    fail("cannot compare " + describe(a) + " with " + describe(b) + " using '" + spelling(op) + "'");
}

// What an assignment stores in an entry that holds `current`: an entry keeps its
// kind where the new value can take it without loss (an integer entry stays an
// integer when given a whole real; a number entry parses a numeric string), as
// BehaviorTree.CPP keeps an entry's type. Otherwise the new value is stored as it is.
Value converted_for(const Value& current, Value v, const std::string& name) {
    switch (current.kind()) {
        case Value::Kind::INT:
        case Value::Kind::DOUBLE:
        case Value::Kind::BOOL: {
            if (v.is_string()) {
                Value number;
                if (!string_as_number(v, number)) {
                    fail("cannot assign " + describe(v) + " to entry '" + name + "', which holds " +
                         (current.is_int() ? "an " : "a ") + kind_name(current.kind()) + " (the string is no number)");
                }
                v = std::move(number);
            }
            if (current.is_int() && v.is_double()) {
                const double d = v.as_double();
                if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
                    return Value::integer(static_cast<std::int64_t>(d));
                }
            } else if (current.is_double() && integral_number(v)) {
                return Value::real(static_cast<double>(integer_of(v)));
            } else if (current.is_bool() && v.is_number() && (v.number() == 0.0 || v.number() == 1.0)) {
                return Value::boolean(v.number() == 1.0);
            } else if (current.is_int() && v.is_bool()) {
                return Value::integer(integer_of(v));
            }
            return v;
        }
        case Value::Kind::STRING: {
            // A string entry takes no number, as in BehaviorTree.CPP; one holding a number
            // spelled out (a SubTree literal, SetBlackboard) counts as that number here too.
            Value number;
            if (v.is_number() && !string_as_number(current, number)) {
                fail("cannot assign " + describe(v) + " to entry '" + name + "', which holds " + describe(current) +
                     " (a string entry takes no number)");
            }
            return v;
        }
        default:
            return v;
    }
}

BinaryOp binary_of(AssignOp op) {
    switch (op) {
        case AssignOp::ADD:
            return BinaryOp::ADD;
        case AssignOp::SUBTRACT:
            return BinaryOp::SUBTRACT;
        case AssignOp::MULTIPLY:
            return BinaryOp::MULTIPLY;
        default:
            return BinaryOp::DIVIDE;
    }
}

// An operand's value: read in place where it lies, else computed into `scratch`.
inline const Value& operand(const ExpressionPtr& expression, Value& scratch) {
    if (expression->constant != nullptr) {
        return *expression->constant;
    }
    if (const Cell* cell = expression->variable; cell != nullptr && !cell->value.empty() && !cell->value.is_foreign()) {
        return cell->value;
    }
    if (const Value* in_place = expression->peek()) {  // a variable that fails to read: its error
        return *in_place;
    }
    scratch = expression->eval();
    return scratch;
}

}  // namespace

const char* spelling(BinaryOp op) {
    switch (op) {
        case BinaryOp::ADD:
            return "+";
        case BinaryOp::SUBTRACT:
            return "-";
        case BinaryOp::MULTIPLY:
            return "*";
        case BinaryOp::DIVIDE:
            return "/";
        case BinaryOp::CONCAT:
            return "..";
        case BinaryOp::BIT_AND:
            return "&";
        case BinaryOp::BIT_OR:
            return "|";
        case BinaryOp::BIT_XOR:
            return "^";
    }
    return "?";
}

const char* spelling(CompareOp op) {
    switch (op) {
        case CompareOp::EQUAL:
            return "==";
        case CompareOp::NOT_EQUAL:
            return "!=";
        case CompareOp::LESS:
            return "<";
        case CompareOp::GREATER:
            return ">";
        case CompareOp::LESS_EQUAL:
            return "<=";
        case CompareOp::GREATER_EQUAL:
            return ">=";
    }
    return "?";
}

const char* spelling(AssignOp op) {
    switch (op) {
        case AssignOp::CREATE:
            return ":=";
        case AssignOp::EXISTING:
            return "=";
        case AssignOp::ADD:
            return "+=";
        case AssignOp::SUBTRACT:
            return "-=";
        case AssignOp::MULTIPLY:
            return "*=";
        case AssignOp::DIVIDE:
            return "/=";
    }
    return "?";
}

bool Program::truth(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::BOOL:
            return v.as_bool();
        case Value::Kind::INT:
            return v.as_int() != 0;
        case Value::Kind::DOUBLE:
            return v.as_double() != 0.0;
        case Value::Kind::STRING: {
            Value number;
            if (string_as_number(v, number)) {
                return number.number() != 0.0;
            }
            break;
        }
        default:
            break;
    }
    fail(describe(v) + " is no condition (expected a boolean, a number, 'true' or 'false')");
}

const Value& Variable::read() const {
    const Value& v = cell->value;
    if (v.empty()) {
        fail("entry '" + name + "' was never written");
    }
    if (v.is_foreign()) {
        fail("entry '" + name + "' holds " + describe(v) + ", which scripts cannot use");
    }
    return v;
}

Value Variable::eval() const { return read(); }

Value Unary::eval() const {
    Value scratch;
    const Value& v = script::operand(operand, scratch);
    switch (op) {
        case UnaryOp::NOT:
            return Value::boolean(!Program::truth(v));
        case UnaryOp::COMPLEMENT: {
            std::int64_t i = 0;
            if (!whole(v, i)) {
                fail("operand " + describe(v) + " of '~' is not a whole number");
            }
            return Value::integer(~i);
        }
        case UnaryOp::NEGATE: {
            Value n;
            if (!numeric(v, n)) {
                fail(not_a_number(v, "-"));
            }
            if (integral_number(n) && integer_of(n) != std::numeric_limits<std::int64_t>::min()) {
                return Value::integer(-integer_of(n));
            }
            return Value::real(-n.number());
        }
    }
    return v;
}

Value Binary::eval() const {
    Value left;
    Value right;
    const Value& a = operand(lhs, left);
    const Value& b = operand(rhs, right);
    switch (op) {
        case BinaryOp::CONCAT:
            for (const Value* v : {&a, &b}) {
                if (!v->is_string() && !v->is_number()) {
                    fail("operand " + describe(*v) + " of '..' is neither a string nor a number");
                }
            }
            {
                // Strings as they are; numbers and booleans as '..' writes them.
                const std::string x = a.is_string() ? std::string() : to_text(a);
                const std::string y = b.is_string() ? std::string() : to_text(b);
                return joined(a.is_string() ? std::string_view(a.as_string()) : std::string_view(x),
                              b.is_string() ? std::string_view(b.as_string()) : std::string_view(y), "..");
            }
        case BinaryOp::BIT_AND:
        case BinaryOp::BIT_OR:
        case BinaryOp::BIT_XOR: {
            std::int64_t i = 0;
            std::int64_t j = 0;
            if (!whole(a, i) || !whole(b, j)) {
                fail(std::string("the operands of '") + spelling(op) + "' must be whole numbers, got " + describe(a) +
                     " and " + describe(b));
            }
            return Value::integer(op == BinaryOp::BIT_AND ? (i & j) : op == BinaryOp::BIT_OR ? (i | j) : (i ^ j));
        }
        default:
            return arithmetic(op, a, b, spelling(op));
    }
}

Value Logical::eval() const {
    Value scratch;
    const bool left = Program::truth(operand(lhs, scratch));
    if (is_and ? !left : left) {
        return Value::boolean(left);
    }
    return Value::boolean(Program::truth(operand(rhs, scratch)));
}

Value Comparison::eval() const {
    Value scratch[2];
    const Value* left = &operand(operands[0], scratch[0]);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        Value& spare = left == &scratch[0] ? scratch[1] : scratch[0];
        const Value* right = &operand(operands[i + 1], spare);
        if (!compare(ops[i], *left, *right)) {
            return Value::boolean(false);
        }
        left = right;
    }
    return Value::boolean(true);
}

Value Conditional::eval() const {
    Value scratch;
    return Program::truth(operand(condition, scratch)) ? then->eval() : otherwise->eval();
}

Value Assignment::eval() const {
    assign();
    return cell->value;
}

void Assignment::assign() const {
    Cell& target = *cell;
    if (op == AssignOp::EXISTING && target.value.empty() && !target.declared) {
        fail("entry '" + name + "' does not exist yet (':=' creates it, '=' only changes it)");
    }
    if (op == AssignOp::CREATE || op == AssignOp::EXISTING) {
        target.set(converted_for(target.value, rhs->eval(), name));
        return;
    }
    Value scratch;
    const Value& v = operand(rhs, scratch);
    const Value& current = target.value;
    if (current.empty()) {
        fail("entry '" + name + "' was never written, so '" + spelling(op) + "' has nothing to work on");
    }
    if (current.is_foreign()) {
        fail("entry '" + name + "' holds " + describe(current) + ", which scripts cannot use");
    }
    // The common case, a counter: no conversions, no copies.
    if (current.is_int() && v.is_int() && op != AssignOp::DIVIDE) {
        std::int64_t r = 0;
        const bool overflow = op == AssignOp::ADD        ? __builtin_add_overflow(current.as_int(), v.as_int(), &r)
                              : op == AssignOp::SUBTRACT ? __builtin_sub_overflow(current.as_int(), v.as_int(), &r)
                                                         : __builtin_mul_overflow(current.as_int(), v.as_int(), &r);
        if (!overflow) {
            target.set_integer(r);
            return;
        }
    }
    Value result = arithmetic(binary_of(op), current, v, spelling(op));
    if (current.is_string() && result.is_number()) {
        result = Value::string(to_text(result));  // an entry holding a numeric string keeps a string
    }
    target.set(converted_for(current, std::move(result), name));
}

// The host may hand over its lock or stop the script between statements.
Value Statements::eval() const {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        list[i]->exec();
        pause_point();
    }
    return list.back()->eval();
}

void Statements::exec() const {
    for (const ExpressionPtr& statement : list) {
        statement->exec();
        pause_point();
    }
}

}  // namespace kestrun::script
