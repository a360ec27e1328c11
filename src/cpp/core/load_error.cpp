#include "load_error.hpp"

namespace kestrun::core {

namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `limit` bytes that ends between characters.
std::size_t cut_before(std::string_view text, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > 0 && cut < text.size() && continues_character(text[cut])) {
        --cut;
    }
    return cut;
}

// Where the last `keep` bytes of `text` begin, at a character boundary.
std::size_t cut_after(std::string_view text, std::size_t keep) {
    std::size_t cut = text.size() - keep;
    while (cut < text.size() && continues_character(text[cut])) {
        ++cut;
    }
    return cut;
}

constexpr std::size_t kMessageHead = 1500;
constexpr std::size_t kMessageTail = 500;

std::string bounded(const std::string& what) {
    if (what.size() <= kMessageHead + kMessageTail) {
        return what;
    }
    const std::size_t head = cut_before(what, kMessageHead);
    const std::size_t tail = cut_after(what, kMessageTail);
    return what.substr(0, head) + " [... " + std::to_string(tail - head) + " bytes left out ...] " + what.substr(tail);
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, cut_before(text, limit))) + "... (" + std::to_string(text.size()) +
           " bytes in all)";
}

TreeLoadError::TreeLoadError(const std::string& what) : std::runtime_error(bounded(what)) {}

}  // namespace kestrun::core
