#include "observe/status_sampler.hpp"

#include <algorithm>

#include <pybind11/stl.h>

namespace kestrun::core {

namespace {

bool same(const TreeObservation::TickInfo& a, const TreeObservation::TickInfo& b) {
    return a.tick_count == b.tick_count && a.ticking == b.ticking && a.current == b.current &&
           a.last_tick_began == b.last_tick_began;
}

py::object seconds(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

py::object current_uid(const TreeObservation::TickInfo& info) {
    return info.current == 0 ? py::object(py::none()) : py::object(py::int_(info.current));
}

// The index of the deepest RUNNING node, the first such in uid (depth-first) order when
// parallel branches run; -1 for none, or when the depths are not known.
int deepest_running(const std::string& codes, const std::vector<std::uint16_t>& depths) {
    constexpr char kRunning = 1;
    if (depths.size() != codes.size()) return -1;
    int deepest = -1;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == kRunning && (deepest < 0 || depths[i] > depths[static_cast<std::size_t>(deepest)])) {
            deepest = static_cast<int>(i);
        }
    }
    return deepest;
}

}  // namespace

void StatusSampler::watch(long long key, const TreeObserver& observer, std::vector<std::uint16_t> depths) {
    std::shared_ptr<TreeObservation> seen = observer.observation();
    // The GIL held: walk() holds this lock only without the GIL, for one walk of its trees.
    std::lock_guard<std::mutex> guard(lock_);
    for (Watched& entry : watched_) {
        if (entry.key == key) {
            entry = Watched{key, std::move(seen), std::move(depths)};
            return;
        }
    }
    watched_.push_back(Watched{key, std::move(seen), std::move(depths)});
}

void StatusSampler::unwatch(long long key) {
    std::lock_guard<std::mutex> guard(lock_);
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.key == key; }),
                   watched_.end());
}

std::size_t StatusSampler::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return watched_.size();
}

void StatusSampler::walk(double now, std::vector<Change>& changes, std::array<long long, kRootCodes>& roots,
                         std::vector<long long>& hooked) {
    // The GIL is let go for the whole walk: the bytes are the nodes' own atomics,
    // read inside begin/end_status_read, which keeps the tree from going meanwhile.
    py::gil_scoped_release no_gil;
    std::lock_guard<std::mutex> guard(lock_);
    std::string codes;
    for (auto at = watched_.begin(); at != watched_.end();) {
        TreeObservation& seen = *at->seen;
        if (!seen.begin_status_read()) {
            changes.push_back(Change{at->key, true, {}, {}, std::nullopt});
            at = watched_.erase(at);
            continue;
        }
        const std::size_t size = seen.size();
        codes.resize(size);
        for (std::uint32_t uid = 1; uid <= size; ++uid) {
            const Shown shown = seen.shown(uid);
            codes[uid - 1] = static_cast<char>(shown == 10 ? 0 : shown);  // 10 alone: never ran
        }
        seen.end_status_read();
        const std::size_t root = size ? static_cast<unsigned char>(codes[0]) : 0;
        if (root < kRootCodes) ++roots[root];
        if (seen.extra_work() & TreeObservation::kHooksActive) hooked.push_back(at->key);
        const TreeObservation::TickInfo info = seen.tick_info();
        const bool moved = codes != at->codes;
        if (!at->read_once || moved || !same(info, at->info)) {
            if (moved || !at->read_once) {
                const int end = deepest_running(codes, at->depths);
                if (end != at->path_end || !at->read_once) {
                    at->path_end = end;
                    at->running_since = end >= 0 ? std::optional<double>(now) : std::nullopt;
                }
            }
            at->read_once = true;
            at->codes = codes;
            at->info = info;
            changes.push_back(Change{at->key, false, codes, info, at->running_since});
        }
        ++at;
    }
}

py::list StatusSampler::read() {
    std::vector<Change> changes;
    std::array<long long, kRootCodes> roots{};
    std::vector<long long> hooked;
    walk(0.0, changes, roots, hooked);
    py::list list(changes.size());
    std::size_t i = 0;
    for (const Change& change : changes) {
        if (change.gone) {
            list[i++] = py::make_tuple(change.key, py::none(), 0, false, py::none(), py::none(), py::none());
            continue;
        }
        const TreeObservation::TickInfo& info = change.info;
        list[i++] = py::make_tuple(change.key, py::bytes(change.codes), info.tick_count, info.ticking,
                                   current_uid(info), seconds(info.last_tick_began), seconds(info.last_tick_seconds));
    }
    return list;
}

py::tuple StatusSampler::read_moved(double now) {
    std::vector<Change> changes;
    std::array<long long, kRootCodes> roots{};
    std::vector<long long> hooked;
    walk(now, changes, roots, hooked);
    py::dict moved;
    py::list gone;
    for (const Change& change : changes) {
        if (change.gone) {
            gone.append(change.key);
            continue;
        }
        const TreeObservation::TickInfo& info = change.info;
        moved[py::int_(change.key)] =
            py::make_tuple(py::bytes(change.codes), info.tick_count, info.ticking, current_uid(info),
                           seconds(info.last_tick_began), seconds(info.last_tick_seconds), seconds(change.running_since));
    }
    py::list counts(kRootCodes);
    for (std::size_t code = 0; code < kRootCodes; ++code) counts[code] = roots[code];
    return py::make_tuple(moved, gone, counts, py::cast(hooked));
}

void bind_status_sampler(py::module_& module) {
    py::class_<StatusSampler>(module, "StatusSampler",
                              "Reads the statuses and tick counters of many trees in one call with the GIL let "
                              "go, and gives only the trees that changed since its last read.")
        .def(py::init<>())
        .def("watch", &StatusSampler::watch, py::arg("key"), py::arg("observer"),
             py::arg("depths") = std::vector<std::uint16_t>{},
             "Reads the observer's tree from the next read on, under key (an int); depths (each node's, in uid "
             "order) let read_moved say since when the running path has been what it is.")
        .def("unwatch", &StatusSampler::unwatch, py::arg("key"))
        .def("read", &StatusSampler::read,
             "[(key, codes, tick_count, ticking, current, last_tick_began, last_tick_seconds)] of each tree "
             "that changed since the last read (every tree on its first): codes one byte a node in uid order, "
             "10 + s for an IDLE node that was s; codes None for a tree that stopped (read no more).")
        .def("read_moved", &StatusSampler::read_moved, py::arg("now"),
             "({key: (codes, tick_count, ticking, current, last_tick_began, last_tick_seconds, running_since)} of "
             "the trees that moved, [keys of trees that stopped], [trees read, by their root's code], [keys of trees "
             "with hooks that may fire]); "
             "running_since: when the path from the root to the deepest RUNNING node became what it is (now, "
             "for a path that changed in this read), None without one.")
        .def("__len__", &StatusSampler::size);
}

}  // namespace kestrun::core
