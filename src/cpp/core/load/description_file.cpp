#include "load/description_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrun::core {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

std::string too_large(unsigned long long size) {
    return "larger than a description file may be (" + std::to_string(size) + " bytes; at most " +
           std::to_string(kMaxDescriptionFileBytes) + ", 64 MiB)";
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

DescriptionFile read_description_file(const std::filesystem::path& path) {
    DescriptionFile file;
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever.
    Descriptor descriptor{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (descriptor.fd < 0) {
        file.error = std::strerror(errno);
        return file;
    }
    struct stat info {};
    if (::fstat(descriptor.fd, &info) != 0) {
        file.error = std::strerror(errno);
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        file.error = std::string("not a regular file (") + kind_of(info.st_mode) + ")";
        return file;
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxDescriptionFileBytes) {
        file.error = too_large(static_cast<unsigned long long>(info.st_size));
        return file;
    }
    // Read to the end, which may differ from the size seen (a file being written):
    // never past the limit.
    file.text.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == file.text.size()) {
            if (file.text.size() > kMaxDescriptionFileBytes) {
                file.error = too_large(file.text.size());
                file.text.clear();
                return file;
            }
            file.text.resize(std::min(kMaxDescriptionFileBytes + 1, file.text.size() * 2));
        }
        const ssize_t got = ::read(descriptor.fd, &file.text[filled], file.text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            file.error = std::strerror(errno);
            file.text.clear();
            return file;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    file.text.resize(filled);
    return file;
}

}  // namespace kestrun::core
