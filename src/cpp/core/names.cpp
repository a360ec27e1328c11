#include "names.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace kestrun::core {

std::size_t forbidden_character(const std::string& name) {
    static constexpr const char* kForbidden = " \t\n\r<>&\"'/\\:*?|.";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x80) {
            continue;  // part of a UTF-8 sequence
        }
        if (byte < 0x20 || byte == 0x7f || std::strchr(kForbidden, name[i]) != nullptr) {
            return i;
        }
    }
    return std::string::npos;
}

bool is_port_name(const std::string& name) {
    if (name.empty() || std::isalpha(static_cast<unsigned char>(name.front())) == 0) {
        return false;  // '_' first is how the reserved attributes are spelled
    }
    return name != "name" && name != "ID" && forbidden_character(name) == std::string::npos;
}

std::string tree_id_problem(const std::string& id) {
    if (id == "Root" || id == "root") {
        return "\"" + id + "\" is reserved";
    }
    if (const std::size_t at = forbidden_character(id); at != std::string::npos) {
        return "it holds " + describe_character(id[at]);
    }
    return "";
}

std::string describe_character(char c) {
    switch (c) {
        case ' ':
            return "a space";
        case '\t':
            return "a tab";
        case '\n':
        case '\r':
            return "a line break";
        default:
            break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", byte);
        return std::string("the control character ") + code;
    }
    return std::string("'") + c + "'";
}

}  // namespace kestrun::core
