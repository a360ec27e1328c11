#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "observe/tree_observer.hpp"
#include "trace/observation.hpp"

namespace kestrun::core {

namespace py = pybind11;

// Reads the status bytes and tick counters of many trees in one call, with the GIL let
// go, and hands back only the trees that changed since its last read (StatusSampler).
// A monitor of thousands of trees then costs Python work only for what moved.
class StatusSampler {
public:
    // Codes a tree's root may show: 0-4 and 10 + 0-4 (IDLE after a status).
    static constexpr std::size_t kRootCodes = 15;

    // Reads the tree of `observer` from the next read on, under `key` (GIL held). `depths`,
    // each node's depth in uid order, lets the read say since when the running path (root
    // to the deepest RUNNING node) has been what it is.
    void watch(long long key, const TreeObserver& observer, std::vector<std::uint16_t> depths);
    void unwatch(long long key);
    // [(key, codes, tick_count, ticking, current, last_tick_began, last_tick_seconds)] for
    // every tree whose statuses or tick counters moved since the last read (each tree once
    // on its first read); codes is one byte a node in uid order (Groot2's: 10 + s for an IDLE
    // node that was s, 0 for one that never ran), None for a tree that has stopped (it is
    // read no more).
    py::list read();
    // The same read for a monitor that looks closely at few of its trees: ([keys of the trees
    // that moved], [keys of trees that stopped], [trees read, by their root's code], [keys of
    // trees with hooks that may fire]: Groot2's or a page's breakpoints). `now` stamps a
    // running path that changed. What a tree's last read found is kept for latest().
    py::tuple read_moved(double now);
    // {key: (codes, tick_count, ticking, current, last_tick_began, last_tick_seconds,
    // running_since)} as the last read found each of `keys` (those read at least once).
    py::dict latest(const std::vector<long long>& keys);
    std::size_t size() const;

private:
    struct Watched {
        std::shared_ptr<TreeObservation> seen;
        std::vector<std::uint16_t> depths;
        std::string codes;
        TreeObservation::TickInfo info{};
        bool read_once = false;
        int path_end = -1;  // index of the deepest RUNNING node, -1 for none
        std::optional<double> running_since;
    };
    struct Change {
        long long key;
        bool gone;
        std::string codes;
        TreeObservation::TickInfo info;
        std::optional<double> running_since;
    };

    // One walk of every watched tree without the GIL: the changes (with their codes when
    // `want_codes`), the trees read by their root's code and the trees with hooks.
    void walk(double now, bool want_codes, std::vector<Change>& changes, std::array<long long, kRootCodes>& roots,
              std::vector<long long>& hooked);

    mutable std::mutex lock_;  // taken without the GIL in walk() and latest(), with it elsewhere
    std::map<long long, Watched> watched_;  // by key: read in the order of the keys
};

void bind_status_sampler(py::module_& module);

}  // namespace kestrun::core
