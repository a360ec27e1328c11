#include "load/xml_text_scan.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace kestrun::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The Char production of XML 1.0.
bool allowed(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string code_point(std::uint32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

// A lexical walk over the tags: content, comments, CDATA, processing
// instructions and declarations are stepped over, every character checked on
// the way. When the text stops looking like XML, the walk gives up on structure
// (and on character references), checks the rest character by character, and
// leaves it to the parser to say what is wrong.
class TextScanner {
public:
    explicit TextScanner(const std::string& text) : text_(text) {}

    void run() {
        while (at_ < text_.size()) {
            if (lost_ || text_[at_] != '<') {
                content_character('<');
            } else if (starts_with("<!--")) {
                skip_past("-->");
            } else if (starts_with("<![CDATA[")) {
                skip_past("]]>");
            } else if (starts_with("<?")) {
                skip_past("?>");
            } else if (starts_with("<!")) {
                skip_declaration();
            } else if (starts_with("</")) {
                end_tag();
            } else {
                start_tag();
            }
        }
    }

private:
    struct Open {
        std::string_view name;
        std::size_t line;
    };

    bool starts_with(std::string_view prefix) const {
        return std::string_view(text_).substr(at_, prefix.size()) == prefix;
    }

    // Where the walk stands, for a message: "line 4: <Leaf>: attribute 'p'".
    std::string place() const {
        std::string where = "line " + std::to_string(line_) + ": ";
        if (!tag_.empty()) {
            where += "<" + clip(tag_) + ">: ";
            if (!attribute_.empty()) {
                where += "attribute '" + clip(attribute_) + "': ";
            }
        } else if (!open_.empty()) {
            where += "<" + clip(open_.back().name) + ">: text: ";
        } else if (seen_element_) {
            where += "after the document element: ";
        }
        return where;
    }

    [[noreturn]] void refuse(const std::string& character) const {
        throw TreeLoadError(place() + character + " is a character XML 1.0 does not allow");
    }

    // Checks the (UTF-8) character at at_ and steps over it.
    void step() {
        const auto lead = static_cast<unsigned char>(text_[at_]);
        if (lead >= 0x20 && lead < 0x80) {
            ++at_;
            return;
        }
        if (lead < 0x80) {
            if (!allowed(lead)) {
                refuse(code_point(lead));
            }
            line_ += lead == '\n' ? 1 : 0;
            ++at_;
            return;
        }
        std::size_t length = 0;
        std::uint32_t c = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        } else {
            refuse("the byte 0x" + to_hex(lead) + " (no UTF-8 character starts with it)");
        }
        if (at_ + length > text_.size()) {
            refuse("a UTF-8 sequence cut short");
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text_[at_ + i]);
            if ((next & 0xC0) != 0x80) {
                refuse("a malformed UTF-8 sequence");
            }
            c = (c << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kShortest[length]) {
            refuse("an overlong UTF-8 sequence");
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            refuse(code_point(c) + " (a lone surrogate)");
        }
        if (!allowed(c)) {
            refuse(code_point(c));
        }
        at_ += length;
    }

    static std::string to_hex(unsigned value) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%02X", value);
        return buffer;
    }

    // What a reference "&#..." at at_ stands for, read the way TinyXML-2 reads it, so that
    // nothing the parser makes of it goes unchecked: the value ends at `end` (the quote
    // of an attribute value, '<' for text); the reference runs to the first ';' in it,
    // and is read backwards from there to the nearest '#' ("&#x": 'x'), every character
    // in between a digit ("&#x#x41;" is 'A'), place values wrapping as its unsigned int
    // does. Anything else is no reference: the parser keeps the '&' as it is.
    // Returns where the reference ends (past its ';'), or at_ when there is none.
    std::size_t reference(char end) {
        if (at_ + 2 >= text_.size()) {
            return at_;
        }
        const bool hex = text_[at_ + 2] == 'x';
        const std::size_t from = at_ + (hex ? 3 : 2);
        const char terminators[] = {';', end, '\0'};
        // Kept for the references that follow: each search then starts where the last one ended.
        const bool known = searched_from_ != std::string::npos && stop_end_ == end && from >= searched_from_ &&
                           (stop_search_ == std::string::npos || stop_search_ >= from);
        if (!known) {
            stop_search_ = text_.find_first_of(terminators, from);
            searched_from_ = from;
            stop_end_ = end;
        }
        const std::size_t semicolon = stop_search_;
        if (from >= text_.size() || semicolon == std::string::npos || text_[semicolon] != ';') {
            return at_;
        }
        Reading& reading = readings_[hex ? 1 : 0];
        if (reading.semicolon != semicolon) {
            reading = read_backwards(semicolon, hex);
        }
        if (!reading.valid) {
            return at_;
        }
        if (reading.value > 0x10FFFF || !allowed(static_cast<std::uint32_t>(reading.value))) {
            refuse(clip(std::string_view(text_).substr(at_, semicolon + 1 - at_)));
        }
        return semicolon + 1;
    }

    struct Reading {
        std::size_t semicolon = std::string::npos;
        bool valid = false;
        std::uint64_t value = 0;
    };

    // The parser's value of the digits before `semicolon`; the same for every reference
    // that ends there, so it is worked out once per ';'.
    Reading read_backwards(std::size_t semicolon, bool hex) const {
        Reading reading;
        reading.semicolon = semicolon;
        const char stop = hex ? 'x' : '#';
        std::uint32_t place = 1;
        for (std::size_t q = semicolon - 1; text_[q] != stop; --q) {
            const char c = text_[q];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return reading;
            }
            reading.value += place * digit;  // both unsigned int: wraps as the parser's does
            place *= hex ? 16 : 10;
        }
        reading.valid = true;
        return reading;
    }

    // One character of a value ending at `end`; a reference is checked for what it
    // stands for and stepped over whole, as the parser takes it.
    void content_character(char end) {
        if (text_[at_] == '&' && at_ + 1 < text_.size() && text_[at_ + 1] == '#') {
            const std::size_t past = reference(end);
            if (past != at_) {
                while (at_ < past) {
                    step();
                }
                return;
            }
        }
        step();
    }

    void skip_past(std::string_view terminator) {
        while (at_ < text_.size() && !starts_with(terminator)) {
            step();
        }
        at_ = std::min(text_.size(), at_ + terminator.size());
    }

    // <!DOCTYPE ...> and any other <!...>: it ends at the first '>', quotes and brackets
    // notwithstanding, as TinyXML-2 reads it (what follows is the parser's again).
    void skip_declaration() { skip_past(">"); }

    void skip_spaces() {
        while (at_ < text_.size() && is_space(text_[at_])) {
            step();
        }
    }

    // `growing`, when given, follows the name as it is read, for messages about it.
    std::string_view name(std::string_view* growing = nullptr) {
        const std::size_t begin = at_;
        while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '=' && text_[at_] != '/' &&
               text_[at_] != '>' && text_[at_] != '<') {
            if (growing != nullptr) {
                *growing = std::string_view(text_).substr(begin, at_ - begin + 1);
            }
            step();
        }
        return std::string_view(text_).substr(begin, at_ - begin);
    }

    void end_tag() {
        const std::size_t line = line_;
        at_ += 2;
        const std::string_view closing = name();
        skip_spaces();
        if (open_.empty() || closing.empty() || at_ >= text_.size() || text_[at_] != '>') {
            lost_ = true;
            return;
        }
        ++at_;
        if (open_.back().name != closing) {
            throw TreeLoadError("line " + std::to_string(line) + ": malformed XML: </" + clip(closing) + "> closes <" +
                                clip(open_.back().name) + "> (opened on line " + std::to_string(open_.back().line) +
                                ")");
        }
        open_.pop_back();
    }

    void start_tag() {
        const std::size_t line = line_;
        ++at_;
        tag_ = name(&tag_);
        if (tag_.empty()) {
            lost_ = true;
            return;
        }
        attributes_.clear();
        for (;;) {
            attribute_ = {};
            skip_spaces();
            if (at_ >= text_.size()) {
                break;
            }
            if (text_[at_] == '>') {
                ++at_;
                open_.push_back({tag_, line});
                seen_element_ = true;
                tag_ = {};
                return check_unique(line, open_.back().name);
            }
            if (starts_with("/>")) {
                at_ += 2;
                seen_element_ = true;
                const std::string_view element = tag_;
                tag_ = {};
                return check_unique(line, element);
            }
            attribute_ = name();
            skip_spaces();
            if (attribute_.empty() || at_ >= text_.size() || text_[at_] != '=') {
                break;
            }
            ++at_;
            skip_spaces();
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
                break;
            }
            const char quote = text_[at_++];
            while (at_ < text_.size() && text_[at_] != quote) {
                content_character(quote);
            }
            if (at_ >= text_.size()) {
                break;
            }
            ++at_;
            attributes_.push_back(attribute_);
            if (attributes_.size() > kMaxAttributesPerElement) {
                throw TreeLoadError("line " + std::to_string(line) + ": <" + clip(tag_) + ">: more than " +
                                    std::to_string(kMaxAttributesPerElement) + " attributes");
            }
        }
        tag_ = {};
        attribute_ = {};
        lost_ = true;
    }

    // Sorting keeps this n log n for an element with very many attributes.
    void check_unique(std::size_t line, std::string_view element) {
        std::sort(attributes_.begin(), attributes_.end());
        const auto twice = std::adjacent_find(attributes_.begin(), attributes_.end());
        if (twice != attributes_.end()) {
            throw TreeLoadError("line " + std::to_string(line) + ": <" + clip(element) + ">: attribute '" +
                                clip(*twice) + "' is given twice");
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    bool lost_ = false;
    bool seen_element_ = false;
    std::string_view tag_;        // the start tag being read
    std::string_view attribute_;  // the attribute being read in it
    std::vector<Open> open_;
    std::vector<std::string_view> attributes_;
    // The last search for the end of a reference, and what the digits before a ';' read as.
    std::size_t searched_from_ = std::string::npos;
    std::size_t stop_search_ = std::string::npos;
    char stop_end_ = 0;
    Reading readings_[2];  // decimal, hexadecimal
};

}  // namespace

void scan_xml_text(const std::string& text) { TextScanner(text).run(); }

const char* const kNotAllowed = " is a character XML 1.0 does not allow";

std::string disallowed_character(std::string_view text) {
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (!allowed(lead)) {
                return code_point(lead);
            }
            ++at;
            continue;
        }
        const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || at + length > text.size()) {
            return "a malformed UTF-8 sequence";
        }
        std::uint32_t c = lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return "a malformed UTF-8 sequence";
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (c < kShortest[length]) {
            return "an overlong UTF-8 sequence";
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            return code_point(c) + " (a lone surrogate)";
        }
        if (!allowed(c)) {
            return code_point(c);
        }
        at += length;
    }
    return {};
}

}  // namespace kestrun::core
