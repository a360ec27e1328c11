#include "blocking/other_load.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "blocking/spin_policy.hpp"

namespace kestrun::blocking {
namespace {

// What /proc/stat tells of the CPUs of a mask.
struct StatReading {
    uint64_t idle = 0;           // clock ticks (USER_HZ) summed over the mask's CPUs
    uint64_t procs_running = 0;  // runnable threads of the whole machine, this instant
    bool seen = false;
};

uint64_t parse_number(const char*& at, const char* end) noexcept {
    while (at < end && *at == ' ') ++at;
    uint64_t value = 0;
    while (at < end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<uint64_t>(*at++ - '0');
    return value;
}

bool starts_with(const char* line, const char* end, const char* word) noexcept {
    const size_t n = std::strlen(word);
    return static_cast<size_t>(end - line) >= n && std::memcmp(line, word, n) == 0;
}

// Takes in one line: "cpuN user nice system idle iowait irq softirq steal ..." when N is
// in the mask, and "procs_running N".
void take_line(const char* line, const char* end, const cpu_set_t& mask, StatReading& reading) noexcept {
    if (starts_with(line, end, "procs_running ")) {
        const char* at = line + 14;
        reading.procs_running = parse_number(at, end);
        return;
    }
    if (!starts_with(line, end, "cpu") || end - line < 4 || line[3] < '0' || line[3] > '9') return;
    const char* at = line + 3;
    const uint64_t cpu = parse_number(at, end);
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) return;
    uint64_t fields[5] = {};
    for (uint64_t& field : fields) field = parse_number(at, end);
    // idle and iowait: kept to the nanosecond by a CPU that stops its tick when idle, where
    // the busy times are counted a tick at a time (short bursts of ours would be missed).
    reading.idle += fields[3] + fields[4];
    reading.seen = true;
}

// Reads /proc/stat; `seen` false without it. A read of a procfs file, which waits on
// nothing: the caller may hold the GIL. Lines longer than the buffer (the interrupt
// counts) are skipped.
StatReading read_stat(const cpu_set_t& mask) noexcept {
    StatReading reading;
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reading;
    char buf[4096];
    size_t kept = 0;        // the start of a line the last read cut off
    bool skipping = false;  // within a line too long to keep
    for (;;) {
        const ssize_t got = ::read(fd, buf + kept, sizeof(buf) - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const char* line = buf;
        const char* end = buf + kept + got;
        for (const char* nl; (nl = static_cast<const char*>(std::memchr(line, '\n', end - line))); line = nl + 1) {
            if (!skipping) take_line(line, nl, mask, reading);
            skipping = false;
        }
        kept = static_cast<size_t>(end - line);
        if (kept == sizeof(buf)) {  // no line end in a full buffer
            skipping = true;
            kept = 0;
        }
        std::memmove(buf, line, kept);
    }
    ::close(fd);
    return reading;
}

uint64_t own_cpu_ns() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint32_t OtherLoad::cpus_taken(const cpu_set_t& mask, uint64_t now, uint32_t own_busy_threads) noexcept {
    const StatReading reading = read_stat(mask);
    if (!reading.seen) {
        have_last_ = false;
        return 0;
    }
    const uint64_t own_ns = own_cpu_ns();
    const uint64_t count = static_cast<uint64_t>(CPU_COUNT(&mask));
    uint64_t taken = 0;
    const bool comparable =
        have_last_ && CPU_EQUAL(&mask, &last_mask_) && now > last_at_ && reading.idle >= last_idle_;
    if (comparable) {
        static const long clock_ticks_per_second = sysconf(_SC_CLK_TCK);
        const uint64_t ns_per_clock_tick =
            1000000000u / static_cast<uint64_t>(clock_ticks_per_second > 0 ? clock_ticks_per_second : 100);
        const uint64_t span_ns = (now - last_at_) * 1000 / ticks_per_microsecond();
        const uint64_t idle_ns = (reading.idle - last_idle_) * ns_per_clock_tick;
        const uint64_t ran_ns = span_ns * count > idle_ns ? span_ns * count - idle_ns : 0;
        const uint64_t ours_ns = own_ns > last_own_ns_ ? own_ns - last_own_ns_ : 0;
        const uint64_t theirs_ns = ran_ns > ours_ns ? ran_ns - ours_ns : 0;
        // Rounded up from a third of a CPU or so: ours, woken, take the CPU of a busy
        // loop for a while, so a process that would keep a CPU busy shows less than that
        // (1.1-1.9 of 2 such loops beside one caller on 4 CPUs), while the machine's
        // own odd jobs stayed below 0.3 of a CPU here.
        if (span_ns) taken = (theirs_ns + span_ns * 65 / 100) / span_ns;
    } else {
        // Nothing to compare with yet (the first reading, or a new mask): until the next
        // reading, every runnable thread of the machine that is not a busy one of ours
        // counts as on our CPUs. That may take CPUs that others use elsewhere for a
        // reading's time; counting none would let ours spin beside a full set of CPUs.
        const uint64_t ours = own_busy_threads;
        taken = reading.procs_running > ours ? reading.procs_running - ours : 0;
    }
    // A drop counts once two spans agree: one span can fall a clock tick short (10 ms of
    // one CPU, a fifth of a CPU over 50 ms) or catch the others at a pause, and a CPU
    // counted free too soon lets ours spin beside them for a whole span.
    const uint64_t seen = comparable ? taken : 0;
    if (taken < last_taken_) taken = last_taken_;
    last_taken_ = seen;
    have_last_ = true;
    last_mask_ = mask;
    last_idle_ = reading.idle;
    last_own_ns_ = own_ns;
    last_at_ = now;
    return static_cast<uint32_t>(taken < count ? taken : count);
}

}  // namespace kestrun::blocking
