#include "xml_text_scan.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrun_core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A lexical walk over tags only: content, comments, CDATA, processing
// instructions and declarations are stepped over. When the text stops looking
// like XML the walk gives up on structure and the parser reports what it finds.
class TextScanner {
 public:
  explicit TextScanner(const std::string& text) : text_(text) {}

  void run() {
    while (at_ < text_.size() && !lost_) {
      if (text_[at_] != '<') {
        step();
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

  void step() {
    if (text_[at_] == '\n') {
      ++line_;
    }
    ++at_;
  }

  void skip_past(std::string_view terminator) {
    while (at_ < text_.size() && !starts_with(terminator)) {
      step();
    }
    at_ = std::min(text_.size(), at_ + terminator.size());
  }

  // <!DOCTYPE ...> with an optional [internal subset], whose markup may hold '>'.
  void skip_declaration() {
    int depth = 0;
    char quote = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      step();
      if (quote != 0) {
        quote = c == quote ? 0 : quote;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        return;
      }
    }
  }

  void skip_spaces() {
    while (at_ < text_.size() && is_space(text_[at_])) {
      step();
    }
  }

  std::string_view name() {
    const std::size_t begin = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '=' && text_[at_] != '/' &&
           text_[at_] != '>' && text_[at_] != '<') {
      ++at_;
    }
    return std::string_view(text_).substr(begin, at_ - begin);
  }

  void end_tag() {
    const std::size_t line = line_;
    at_ += 2;
    const std::string_view closing = name();
    if (open_.empty() || closing.empty()) {
      lost_ = true;
      return;
    }
    if (open_.back().name != closing) {
      throw TreeLoadError("line " + std::to_string(line) + ": malformed XML: </" + std::string(closing) +
                          "> closes <" + std::string(open_.back().name) + "> (opened on line " +
                          std::to_string(open_.back().line) + ")");
    }
    open_.pop_back();
  }

  void start_tag() {
    const std::size_t line = line_;
    ++at_;
    const std::string_view element = name();
    if (element.empty()) {
      lost_ = true;
      return;
    }
    attributes_.clear();
    for (;;) {
      skip_spaces();
      if (at_ >= text_.size()) {
        lost_ = true;
        return;
      }
      if (text_[at_] == '>') {
        ++at_;
        open_.push_back({element, line});
        break;
      }
      if (starts_with("/>")) {
        at_ += 2;
        break;
      }
      const std::string_view attribute = name();
      skip_spaces();
      if (attribute.empty() || at_ >= text_.size() || text_[at_] != '=') {
        lost_ = true;
        return;
      }
      ++at_;
      skip_spaces();
      if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
        lost_ = true;
        return;
      }
      const char quote = text_[at_++];
      while (at_ < text_.size() && text_[at_] != quote) {
        step();
      }
      if (at_ >= text_.size()) {
        lost_ = true;
        return;
      }
      ++at_;
      attributes_.push_back(attribute);
    }
    check_unique(element, line);
  }

  // Sorting keeps this n log n for an element with very many attributes.
  void check_unique(std::string_view element, std::size_t line) {
    std::sort(attributes_.begin(), attributes_.end());
    const auto twice = std::adjacent_find(attributes_.begin(), attributes_.end());
    if (twice != attributes_.end()) {
      throw TreeLoadError("line " + std::to_string(line) + ": <" + std::string(element) + ">: attribute '" +
                          std::string(*twice) + "' is given twice");
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  bool lost_ = false;
  std::vector<Open> open_;
  std::vector<std::string_view> attributes_;
};

}  // namespace

void scan_xml_text(const std::string& text) { TextScanner(text).run(); }

}  // namespace kestrun_core
