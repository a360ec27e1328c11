#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "script/value.hpp"

namespace kestrun::script {

enum class Token {
    END,
    NUMBER,  // value holds the integer or real
    STRING,  // value holds the text between the quotes
    NAME,    // text holds the name
    TRUE,
    FALSE,
    PLUS,
    MINUS,
    STAR,
    SLASH,
    CONCAT,  // + - * / ..
    AMPERSAND,
    PIPE,
    CARET,
    TILDE,
    BANG,  // & | ^ ~ !
    AND,
    OR,  // && ||
    EQUAL,
    NOT_EQUAL,
    LESS,
    GREATER,
    LESS_EQUAL,
    GREATER_EQUAL,
    ASSIGN_CREATE,
    ASSIGN,
    PLUS_ASSIGN,
    MINUS_ASSIGN,
    TIMES_ASSIGN,
    DIVIDE_ASSIGN,  // := = += -= *= /=
    QUESTION,
    COLON,
    LEFT_PAREN,
    RIGHT_PAREN,
    SEMICOLON,
};

// Cuts a script into tokens, one look-ahead at a time. Throws SyntaxError on a
// character or literal it cannot read.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) { advance(); }

    Token token() const { return token_; }
    std::size_t offset() const { return start_; }  // where the current token starts
    const Value& value() const { return value_; }
    const std::string& name() const { return name_; }
    void advance();

    // For error messages: the current token as written ("')'", "the end").
    std::string spelling() const;
    [[noreturn]] void fail(std::size_t offset, const std::string& what) const;

private:
    void read_number();
    void read_string();

    std::string_view text_;
    std::size_t next_ = 0;
    std::size_t start_ = 0;
    Token token_ = Token::END;
    Value value_;
    std::string name_;
};

}  // namespace kestrun::script
