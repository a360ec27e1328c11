#pragma once

#include <memory>
#include <string>
#include <vector>

#include "script/cell.hpp"
#include "script/value.hpp"

namespace kestrun::script {

// A node of a parsed script. Evaluation walks the tree; names were resolved to
// cells by the parser, so no node looks anything up.
class Expression {
public:
    virtual ~Expression() = default;
    virtual Value eval() const = 0;
    // Runs the expression for its effect only (a statement whose value nobody reads).
    virtual void exec() const { eval(); }
    // Where the value already lies, for literals and entries: operators read it in
    // place instead of copying it. Null for anything that has to be computed.
    virtual const Value* peek() const { return nullptr; }

    // Set by literals (their value) and variables (the entry's name): lets operators
    // read those without a virtual call.
    const Value* constant = nullptr;
    const Cell* variable = nullptr;
    // Levels below and including this node: evaluating (and destroying) the tree
    // recurses this deep, so the parser bounds it.
    int height = 1;
};

using ExpressionPtr = std::unique_ptr<const Expression>;

inline int height_over(const ExpressionPtr& a) { return a->height + 1; }
inline int height_over(const ExpressionPtr& a, const ExpressionPtr& b) {
    return (a->height > b->height ? a->height : b->height) + 1;
}

struct Literal final : Expression {
    explicit Literal(Value v) : value(std::move(v)) { constant = &value; }
    Value eval() const override { return value; }
    void exec() const override {}
    const Value* peek() const override { return &value; }
    Value value;
};

struct Variable final : Expression {
    Variable(std::shared_ptr<Cell> c, std::string n) : cell(std::move(c)), name(std::move(n)) { variable = cell.get(); }
    Value eval() const override;
    void exec() const override { read(); }
    const Value* peek() const override { return &read(); }
    // The value, which must be usable by a script (written, not foreign).
    const Value& read() const;
    std::shared_ptr<Cell> cell;
    std::string name;
};

enum class UnaryOp { NEGATE, NOT, COMPLEMENT };

struct Unary final : Expression {
    Unary(UnaryOp o, ExpressionPtr e) : op(o), operand(std::move(e)) { height = height_over(operand); }
    Value eval() const override;
    UnaryOp op;
    ExpressionPtr operand;
};

enum class BinaryOp { ADD, SUBTRACT, MULTIPLY, DIVIDE, CONCAT, BIT_AND, BIT_OR, BIT_XOR };

struct Binary final : Expression {
    Binary(BinaryOp o, ExpressionPtr l, ExpressionPtr r) : op(o), lhs(std::move(l)), rhs(std::move(r)) {
        height = height_over(lhs, rhs);
    }
    Value eval() const override;
    BinaryOp op;
    ExpressionPtr lhs;
    ExpressionPtr rhs;
};

// && and ||: the right operand is evaluated only when it decides the result.
struct Logical final : Expression {
    Logical(bool a, ExpressionPtr l, ExpressionPtr r) : is_and(a), lhs(std::move(l)), rhs(std::move(r)) {
        height = height_over(lhs, rhs);
    }
    Value eval() const override;
    bool is_and;
    ExpressionPtr lhs;
    ExpressionPtr rhs;
};

enum class CompareOp { EQUAL, NOT_EQUAL, LESS, GREATER, LESS_EQUAL, GREATER_EQUAL };

// a < b <= c: every neighbouring pair must hold.
struct Comparison final : Expression {
    Value eval() const override;
    std::vector<CompareOp> ops;
    std::vector<ExpressionPtr> operands;
};

struct Conditional final : Expression {
    Conditional(ExpressionPtr c, ExpressionPtr t, ExpressionPtr e)
        : condition(std::move(c)), then(std::move(t)), otherwise(std::move(e)) {
        height = height_over(condition, then);
        height = height > otherwise->height + 1 ? height : otherwise->height + 1;
    }
    Value eval() const override;
    ExpressionPtr condition;
    ExpressionPtr then;
    ExpressionPtr otherwise;
};

enum class AssignOp { CREATE, EXISTING, ADD, SUBTRACT, MULTIPLY, DIVIDE };

struct Assignment final : Expression {
    Assignment(AssignOp o, std::shared_ptr<Cell> c, std::string n, ExpressionPtr r)
        : op(o), cell(std::move(c)), name(std::move(n)), rhs(std::move(r)) {
        height = height_over(rhs);
    }
    Value eval() const override;
    void exec() const override { assign(); }
    // Performs the assignment; the cell then holds the value assigned.
    void assign() const;
    AssignOp op;
    std::shared_ptr<Cell> cell;
    std::string name;
    ExpressionPtr rhs;
};

struct Statements final : Expression {
    Value eval() const override;
    void exec() const override;
    std::vector<ExpressionPtr> list;
};

const char* spelling(BinaryOp op);
const char* spelling(CompareOp op);
const char* spelling(AssignOp op);

}  // namespace kestrun::script
