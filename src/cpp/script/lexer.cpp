#include "lexer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "script/program.hpp"

namespace kestrun::script {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Punctuator {
    const char* text;
    Token token;
};

// Longest first, so that "<=" is not read as "<" then "=".
constexpr Punctuator kPunctuators[] = {
    {"..", Token::CONCAT},        {"&&", Token::AND},           {"||", Token::OR},
    {"==", Token::EQUAL},         {"!=", Token::NOT_EQUAL},     {"<=", Token::LESS_EQUAL},
    {">=", Token::GREATER_EQUAL}, {":=", Token::ASSIGN_CREATE}, {"+=", Token::PLUS_ASSIGN},
    {"-=", Token::MINUS_ASSIGN},  {"*=", Token::TIMES_ASSIGN},  {"/=", Token::DIVIDE_ASSIGN},
    {"+", Token::PLUS},           {"-", Token::MINUS},          {"*", Token::STAR},
    {"/", Token::SLASH},          {"&", Token::AMPERSAND},      {"|", Token::PIPE},
    {"^", Token::CARET},          {"~", Token::TILDE},          {"!", Token::BANG},
    {"<", Token::LESS},           {">", Token::GREATER},        {"=", Token::ASSIGN},
    {"?", Token::QUESTION},       {":", Token::COLON},          {"(", Token::LEFT_PAREN},
    {")", Token::RIGHT_PAREN},    {";", Token::SEMICOLON},
};

}  // namespace

SyntaxError::SyntaxError(const std::string& message, std::size_t line, std::size_t column)
    : std::runtime_error(message), line_(line), column_(column) {}

void Lexer::fail(std::size_t offset, const std::string& what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    bool several_lines = false;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            several_lines = true;
            if (i < offset) {
                ++line;
                line_start = i + 1;
            }
        }
    }
    const std::size_t column = offset - line_start + 1;
    std::string where = "column " + std::to_string(column);
    if (several_lines) {
        where = "line " + std::to_string(line) + ", " + where;
    }
    throw SyntaxError(where + ": " + what, line, column);
}

std::string Lexer::spelling() const {
    if (token_ == Token::END) {
        return "the end of the script";
    }
    const std::size_t length = next_ - start_;
    if (length > 20) {
        return "'" + std::string(text_.substr(start_, 20)) + "...'";
    }
    return "'" + std::string(text_.substr(start_, length)) + "'";
}

void Lexer::advance() {
    while (next_ < text_.size() &&
           (text_[next_] == ' ' || text_[next_] == '\t' || text_[next_] == '\n' || text_[next_] == '\r')) {
        ++next_;
    }
    start_ = next_;
    if (next_ == text_.size()) {
        token_ = Token::END;
        return;
    }
    const char c = text_[next_];
    if (is_digit(c) || (c == '.' && next_ + 1 < text_.size() && is_digit(text_[next_ + 1]))) {
        read_number();
        return;
    }
    if (c == '\'') {
        read_string();
        return;
    }
    if (is_name_start(c)) {
        std::size_t end = next_ + 1;
        while (end < text_.size() && is_name_char(text_[end])) {
            ++end;
        }
        name_.assign(text_.substr(next_, end - next_));
        next_ = end;
        token_ = name_ == "true" ? Token::TRUE : name_ == "false" ? Token::FALSE : Token::NAME;
        return;
    }
    for (const Punctuator& punctuator : kPunctuators) {
        const std::string_view spelled(punctuator.text);
        if (text_.substr(next_, spelled.size()) == spelled) {
            next_ += spelled.size();
            token_ = punctuator.token;
            return;
        }
    }
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        fail(start_, "unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
    }
    fail(start_, std::string("unexpected character '") + c + "'");
}

void Lexer::read_number() {
    std::size_t end = next_;
    if (text_[end] == '0' && end + 1 < text_.size() && (text_[end + 1] == 'x' || text_[end + 1] == 'X')) {
        end += 2;
        const std::size_t digits = end;
        while (end < text_.size() && is_hex(text_[end])) {
            ++end;
        }
        std::uint64_t bits = 0;
        const auto [stop, error] = std::from_chars(text_.data() + digits, text_.data() + end, bits, 16);
        if (end == digits || error != std::errc() || stop != text_.data() + end ||
            bits > static_cast<std::uint64_t>(INT64_MAX)) {
            fail(start_, "invalid hexadecimal number");
        }
        value_ = Value::integer(static_cast<std::int64_t>(bits));
    } else {
        bool real = false;
        while (end < text_.size() && is_digit(text_[end])) {
            ++end;
        }
        // "1..2" is 1 .. 2: a dot starts a fraction only when a digit follows it.
        if (end + 1 < text_.size() && text_[end] == '.' && is_digit(text_[end + 1])) {
            real = true;
            ++end;
            while (end < text_.size() && is_digit(text_[end])) {
                ++end;
            }
        }
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            std::size_t exponent = end + 1;
            if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) {
                ++exponent;
            }
            if (exponent < text_.size() && is_digit(text_[exponent])) {
                real = true;
                end = exponent;
                while (end < text_.size() && is_digit(text_[end])) {
                    ++end;
                }
            }
        }
        const char* first = text_.data() + next_;
        const char* last = text_.data() + end;
        if (real) {
            double d = 0;
            const auto [stop, error] = std::from_chars(first, last, d);
            if (error != std::errc() || stop != last || !std::isfinite(d)) {
                fail(start_, "number out of range");
            }
            value_ = Value::real(d);
        } else {
            std::int64_t i = 0;
            const auto [stop, error] = std::from_chars(first, last, i);
            if (error != std::errc() || stop != last) {
                fail(start_, "integer out of range");
            }
            value_ = Value::integer(i);
        }
    }
    if (end < text_.size() && is_name_char(text_[end])) {
        fail(start_, "invalid number '" + std::string(text_.substr(start_, end + 1 - start_)) + "'");
    }
    next_ = end;
    token_ = Token::NUMBER;
}

void Lexer::read_string() {
    const std::size_t close = text_.find('\'', next_ + 1);
    if (close == std::string_view::npos) {
        fail(start_, "string without its closing quote");
    }
    value_ = Value::string(std::string(text_.substr(next_ + 1, close - next_ - 1)));
    next_ = close + 1;
    token_ = Token::STRING;
}

}  // namespace kestrun::script
