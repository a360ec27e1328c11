#include "parser.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "lexer.hpp"

namespace kestrun::script {

namespace {

class Parser {
public:
    Parser(std::string_view text, const Resolver& resolve, const EnumTable* enums, const Limits& limits)
        : lexer_(text), resolve_(resolve), enums_(enums), limits_(limits) {}

    ExpressionPtr script();

private:
    // Counts one level of nesting for as long as it lives.
    class Nested {
    public:
        explicit Nested(Parser& parser) : parser_(parser) {
            if (++parser_.depth_ > parser_.limits_.max_depth) {
                parser_.lexer_.fail(parser_.lexer_.offset(),
                                    "nesting deeper than " + std::to_string(parser_.limits_.max_depth) + " levels");
            }
        }
        ~Nested() { --parser_.depth_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

    private:
        Parser& parser_;
    };

    ExpressionPtr statement();
    ExpressionPtr ternary();
    ExpressionPtr logical();
    ExpressionPtr comparison();
    ExpressionPtr operand_of_comparison();
    ExpressionPtr bit_or();
    ExpressionPtr bit_and();
    ExpressionPtr concat();
    ExpressionPtr sum();
    ExpressionPtr product();
    ExpressionPtr unary();
    ExpressionPtr primary();

    struct Spelling {
        Token token;
        BinaryOp op;
    };
    // One level of left-associative binary operators: `next` reads each operand, `ops` are
    // the level's operators, and `family` (math_ops_ or bit_ops_) counts each one read.
    ExpressionPtr binary_level(ExpressionPtr (Parser::*next)(), std::initializer_list<Spelling> ops, int& family);

    ExpressionPtr name(const std::string& spelled);
    // Every node the parser builds passes here, so no script grows a tree too deep to evaluate.
    template <typename Node>
    ExpressionPtr checked(std::unique_ptr<Node> node) {
        if (node->height > 4 * limits_.max_depth) {
            lexer_.fail(lexer_.offset(), "the expression is nested too deeply (more than " +
                                             std::to_string(4 * limits_.max_depth) + " levels of operators)");
        }
        return node;
    }
    [[noreturn]] void expected(const std::string& what) const {
        lexer_.fail(lexer_.offset(), "expected " + what + ", found " + lexer_.spelling());
    }
    bool accept(Token token) {
        if (lexer_.token() != token) {
            return false;
        }
        lexer_.advance();
        return true;
    }

    Lexer lexer_;
    const Resolver& resolve_;
    const EnumTable* enums_;
    const Limits& limits_;
    int depth_ = 0;
    // Binary operators of each family seen in the operand of a comparison now being read.
    // BehaviorTree.CPP's grammar keeps arithmetic (+ - * / ..) and bit operators (& | ^)
    // apart there: mixing them needs parentheses.
    int math_ops_ = 0;
    int bit_ops_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Cell>> cells_;
};

ExpressionPtr Parser::script() {
    auto statements = std::make_unique<Statements>();
    for (;;) {
        while (accept(Token::SEMICOLON)) {
        }
        if (lexer_.token() == Token::END) {
            break;
        }
        statements->list.push_back(statement());
        if (lexer_.token() != Token::SEMICOLON && lexer_.token() != Token::END) {
            expected("';' or the end of the script");
        }
    }
    if (statements->list.empty()) {
        lexer_.fail(0, "the script is empty");
    }
    if (statements->list.size() == 1) {
        return std::move(statements->list.front());
    }
    return statements;
}

ExpressionPtr Parser::statement() {
    Nested nested(*this);
    const std::size_t start = lexer_.offset();
    const bool starts_with_name = lexer_.token() == Token::NAME;
    const std::string target = lexer_.name();
    ExpressionPtr lhs = ternary();
    AssignOp op;
    switch (lexer_.token()) {
        case Token::ASSIGN_CREATE:
            op = AssignOp::CREATE;
            break;
        case Token::ASSIGN:
            op = AssignOp::EXISTING;
            break;
        case Token::PLUS_ASSIGN:
            op = AssignOp::ADD;
            break;
        case Token::MINUS_ASSIGN:
            op = AssignOp::SUBTRACT;
            break;
        case Token::TIMES_ASSIGN:
            op = AssignOp::MULTIPLY;
            break;
        case Token::DIVIDE_ASSIGN:
            op = AssignOp::DIVIDE;
            break;
        default:
            return lhs;
    }
    const auto* variable = dynamic_cast<const Variable*>(lhs.get());
    if (variable == nullptr) {
        if (starts_with_name && enums_ != nullptr && enums_->count(target) != 0) {
            lexer_.fail(start, "cannot assign to '" + target + "', a registered enum");
        }
        lexer_.fail(lexer_.offset(), "the left side of " + lexer_.spelling() + " must be a blackboard entry name");
    }
    lexer_.advance();
    ExpressionPtr rhs = ternary();
    return checked(std::make_unique<Assignment>(op, variable->cell, variable->name, std::move(rhs)));
}

ExpressionPtr Parser::ternary() {
    ExpressionPtr condition = logical();
    if (!accept(Token::QUESTION)) {
        return condition;
    }
    Nested nested(*this);
    ExpressionPtr then = statement();
    if (!accept(Token::COLON)) {
        expected("':' of the ?: operator");
    }
    ExpressionPtr otherwise = ternary();
    return checked(std::make_unique<Conditional>(std::move(condition), std::move(then), std::move(otherwise)));
}

ExpressionPtr Parser::logical() {
    ExpressionPtr lhs = comparison();
    for (;;) {
        bool is_and;
        if (accept(Token::AND)) {
            is_and = true;
        } else if (accept(Token::OR)) {
            is_and = false;
        } else {
            return lhs;
        }
        lhs = checked(std::make_unique<Logical>(is_and, std::move(lhs), comparison()));
    }
}

ExpressionPtr Parser::operand_of_comparison() {
    const int outer_math = math_ops_;
    const int outer_bit = bit_ops_;
    math_ops_ = 0;
    bit_ops_ = 0;
    const std::size_t start = lexer_.offset();
    ExpressionPtr operand = bit_or();
    if (math_ops_ > 0 && bit_ops_ > 0) {
        lexer_.fail(start, "arithmetic and bit operators mixed without parentheses");
    }
    math_ops_ = outer_math;
    bit_ops_ = outer_bit;
    return operand;
}

ExpressionPtr Parser::comparison() {
    ExpressionPtr first = operand_of_comparison();
    std::unique_ptr<Comparison> chain;
    for (;;) {
        CompareOp op;
        switch (lexer_.token()) {
            case Token::EQUAL:
                op = CompareOp::EQUAL;
                break;
            case Token::NOT_EQUAL:
                op = CompareOp::NOT_EQUAL;
                break;
            case Token::LESS:
                op = CompareOp::LESS;
                break;
            case Token::GREATER:
                op = CompareOp::GREATER;
                break;
            case Token::LESS_EQUAL:
                op = CompareOp::LESS_EQUAL;
                break;
            case Token::GREATER_EQUAL:
                op = CompareOp::GREATER_EQUAL;
                break;
            default:
                if (!chain) {
                    return first;
                }
                return chain;
        }
        lexer_.advance();
        if (!chain) {
            chain = std::make_unique<Comparison>();
            chain->height = first->height + 1;
            chain->operands.push_back(std::move(first));
        }
        chain->ops.push_back(op);
        chain->operands.push_back(operand_of_comparison());
        chain->height = std::max(chain->height, chain->operands.back()->height + 1);
        if (chain->height > 4 * limits_.max_depth ||
            chain->ops.size() > static_cast<std::size_t>(4 * limits_.max_depth)) {
            lexer_.fail(lexer_.offset(), "the comparison chain is too long");
        }
    }
}

ExpressionPtr Parser::binary_level(ExpressionPtr (Parser::*next)(), std::initializer_list<Spelling> ops,
                                   int& family) {
    ExpressionPtr lhs = (this->*next)();
    for (;;) {
        const Spelling* read = nullptr;
        for (const Spelling& spelling : ops) {
            if (accept(spelling.token)) {
                read = &spelling;
                break;
            }
        }
        if (read == nullptr) {
            return lhs;
        }
        ++family;
        ExpressionPtr rhs = (this->*next)();
        lhs = checked(std::make_unique<Binary>(read->op, std::move(lhs), std::move(rhs)));
    }
}

ExpressionPtr Parser::bit_or() {
    return binary_level(&Parser::bit_and, {{Token::PIPE, BinaryOp::BIT_OR}, {Token::CARET, BinaryOp::BIT_XOR}},
                        bit_ops_);
}

ExpressionPtr Parser::bit_and() {
    return binary_level(&Parser::concat, {{Token::AMPERSAND, BinaryOp::BIT_AND}}, bit_ops_);
}

ExpressionPtr Parser::concat() {
    return binary_level(&Parser::sum, {{Token::CONCAT, BinaryOp::CONCAT}}, math_ops_);
}

ExpressionPtr Parser::sum() {
    return binary_level(&Parser::product, {{Token::PLUS, BinaryOp::ADD}, {Token::MINUS, BinaryOp::SUBTRACT}},
                        math_ops_);
}

ExpressionPtr Parser::product() {
    return binary_level(&Parser::unary, {{Token::STAR, BinaryOp::MULTIPLY}, {Token::SLASH, BinaryOp::DIVIDE}},
                        math_ops_);
}

ExpressionPtr Parser::unary() {
    UnaryOp op;
    switch (lexer_.token()) {
        case Token::MINUS:
            op = UnaryOp::NEGATE;
            break;
        case Token::BANG:
            op = UnaryOp::NOT;
            break;
        case Token::TILDE:
            op = UnaryOp::COMPLEMENT;
            break;
        default:
            return primary();
    }
    Nested nested(*this);
    lexer_.advance();
    ExpressionPtr operand = unary();
    // A negative number literal stays a literal, so -5 costs nothing when it runs.
    if (op == UnaryOp::NEGATE) {
        if (const auto* literal = dynamic_cast<const Literal*>(operand.get())) {
            if (literal->value.is_int() && literal->value.as_int() != INT64_MIN) {
                return std::make_unique<Literal>(Value::integer(-literal->value.as_int()));
            }
            if (literal->value.is_double()) {
                return std::make_unique<Literal>(Value::real(-literal->value.as_double()));
            }
        }
    }
    return checked(std::make_unique<Unary>(op, std::move(operand)));
}

ExpressionPtr Parser::primary() {
    switch (lexer_.token()) {
        case Token::NUMBER:
        case Token::STRING: {
            auto literal = std::make_unique<Literal>(lexer_.value());
            lexer_.advance();
            return literal;
        }
        case Token::TRUE:
        case Token::FALSE: {
            auto literal = std::make_unique<Literal>(Value::boolean(lexer_.token() == Token::TRUE));
            lexer_.advance();
            return literal;
        }
        case Token::NAME: {
            const std::string spelled = lexer_.name();
            lexer_.advance();
            return name(spelled);
        }
        case Token::LEFT_PAREN: {
            lexer_.advance();
            ExpressionPtr inner = statement();
            if (!accept(Token::RIGHT_PAREN)) {
                expected("')'");
            }
            return inner;
        }
        default:
            expected("an operand");
    }
}

ExpressionPtr Parser::name(const std::string& spelled) {
    if (enums_ != nullptr) {
        if (const auto found = enums_->find(spelled); found != enums_->end()) {
            return std::make_unique<Literal>(Value::integer(found->second));
        }
    }
    std::shared_ptr<Cell>& cell = cells_[spelled];
    if (!cell) {
        cell = resolve_(spelled);
    }
    return std::make_unique<Variable>(cell, spelled);
}

}  // namespace

ExpressionPtr parse(std::string_view text, const Resolver& resolve, const EnumTable* enums, const Limits& limits) {
    if (text.size() > limits.max_length) {
        throw SyntaxError("the script is longer than " + std::to_string(limits.max_length) + " characters", 1, 1);
    }
    return Parser(text, resolve, enums, limits).script();
}

}  // namespace kestrun::script
