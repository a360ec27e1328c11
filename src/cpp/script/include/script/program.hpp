#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "script/cell.hpp"
#include "script/value.hpp"

namespace kestrun::script {

// A script that cannot be parsed. what() reads "column 7: expected an operand,
// found ')'" ("line 2, column 7: ..." when the script spans several lines).
class SyntaxError : public std::runtime_error {
public:
    SyntaxError(const std::string& message, std::size_t line, std::size_t column);
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::size_t line_;
    std::size_t column_;
};

// A script that fails while it runs: an entry nobody wrote, an operand of the wrong kind.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Names registered as integer constants (BehaviorTree.CPP's scripting enums).
// They shadow blackboard entries of the same name.
using EnumTable = std::unordered_map<std::string, std::int64_t>;

// The cell a name stands for, asked once per name when a script is compiled.
using Resolver = std::function<std::shared_ptr<Cell>(const std::string& name)>;

// Outside input is bounded: longer scripts or deeper nesting are syntax errors.
struct Limits {
    std::size_t max_length = 16 * 1024;
    int max_depth = 64;
};

class Expression;

// A parsed script: statements separated by ';', the value of the last one being
// the script's result. Parsed once; running it neither parses nor looks names up.
class Program {
public:
    // Throws SyntaxError; never crashes on any input.
    static Program compile(std::string_view text, const Resolver& resolve, const EnumTable* enums,
                           const Limits& limits = Limits());

    Program(Program&&) noexcept;
    Program& operator=(Program&&) noexcept;
    ~Program();

    // Runs every statement; returns the last one's value. Throws RuntimeError.
    Value run() const;
    // Runs every statement, for their effects only.
    void execute() const;
    // Runs the script and reads its result as a condition (see truth()).
    bool run_condition() const;

    const std::string& text() const { return text_; }

    // A result read as a condition: booleans as they are, numbers true unless zero,
    // the strings "true"/"false" and numeric strings by their meaning; anything else
    // is a RuntimeError.
    static bool truth(const Value& value);

private:
    Program() = default;
    std::string text_;
    std::unique_ptr<const Expression> body_;
};

}  // namespace kestrun::script
