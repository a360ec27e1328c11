#include "gil_release.hpp"

#include <pthread.h>

#include <new>

namespace kestrun::core {
namespace {

// The line is the process's, as the GIL is. A fork copies it as it was, maybe held by a
// thread the child does not have: the child starts with a free one.
alignas(std::mutex) unsigned char line_storage[sizeof(std::mutex)];
std::mutex* line = nullptr;

void fresh_line() noexcept { line = new (line_storage) std::mutex(); }

}  // namespace

std::mutex& gil_line() noexcept {
    static const bool made = [] {
        fresh_line();
        pthread_atfork(nullptr, nullptr, fresh_line);
        return true;
    }();
    (void)made;
    return *line;
}

}  // namespace kestrun::core
