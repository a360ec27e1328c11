#pragma once

#include <cstddef>

namespace kestrun::script {

// The longest string a script makes ('..', or '+' of two strings): far beyond any real
// value, and small enough that a script doubling a string cannot exhaust memory before
// it is stopped. Strings the host stores may be longer; only new ones are bounded.
constexpr std::size_t kMaxStringLength = 16 * 1024 * 1024;

// A host that runs scripts where a long stretch of work matters (an interpreter lock
// others wait for, an interrupt to honour) installs one of these on the running thread
// for that time. Scripts call it between statements and after each string they make,
// with a rough measure of the work done since: 1 for a step, more for large copies;
// the host hears of it once every kWorkBetweenChecks of work.
class Pauses {
public:
    static constexpr std::size_t kWorkBetweenChecks = 64;

    void pause(std::size_t work) {
        credit_ += work;
        if (credit_ >= kWorkBetweenChecks) {
            credit_ = 0;
            check();
        }
    }

protected:
    ~Pauses() = default;
    // May throw: the script stops with that exception.
    virtual void check() = 0;

private:
    std::size_t credit_ = 0;
};

namespace detail {
// This thread's Pauses (a script runs on the thread that ticks its tree); the model
// keeps reading it one instruction, a script runs it at every statement.
extern thread_local Pauses* installed_pauses __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Installs `pauses` (none with nullptr) on this thread while it lives; the previous
// one is back afterwards, so hosts nest (a script's host running another engine).
class ScopedPauses {
public:
    explicit ScopedPauses(Pauses* pauses) noexcept : previous_(detail::installed_pauses) {
        detail::installed_pauses = pauses;
    }
    ~ScopedPauses() { detail::installed_pauses = previous_; }
    ScopedPauses(const ScopedPauses&) = delete;
    ScopedPauses& operator=(const ScopedPauses&) = delete;

private:
    Pauses* previous_;
};

// Calls this thread's Pauses, if one is installed.
inline void pause_point(std::size_t work = 1) {
    if (Pauses* pauses = detail::installed_pauses) {
        pauses->pause(work);
    }
}

}  // namespace kestrun::script
