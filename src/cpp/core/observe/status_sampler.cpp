#include "observe/status_sampler.hpp"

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
    watched_.insert_or_assign(key, Watched{std::move(seen), std::move(depths)});
}

void StatusSampler::unwatch(long long key) {
    std::lock_guard<std::mutex> guard(lock_);
    watched_.erase(key);
}

std::size_t StatusSampler::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return watched_.size();
}

void StatusSampler::walk(double now, bool want_codes, std::vector<Change>& changes,
                         std::array<long long, kRootCodes>& roots, std::vector<long long>& hooked) {
    // The GIL is let go for the whole walk: the bytes are the nodes' own atomics,
    // read inside begin/end_status_read, which keeps the tree from going meanwhile.
    py::gil_scoped_release no_gil;
    std::lock_guard<std::mutex> guard(lock_);
    std::string codes;
    for (auto at = watched_.begin(); at != watched_.end();) {
        const long long key = at->first;
        Watched& tree = at->second;
        TreeObservation& seen = *tree.seen;
        if (!seen.begin_status_read()) {
            changes.push_back(Change{key, true, {}, {}, std::nullopt});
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
        if (seen.extra_work() & TreeObservation::kHooksActive) hooked.push_back(key);
        const TreeObservation::TickInfo info = seen.tick_info();
        const bool moved = codes != tree.codes;
        if (!tree.read_once || moved || !same(info, tree.info)) {
            if (moved || !tree.read_once) {
                const int end = deepest_running(codes, tree.depths);
                if (end != tree.path_end || !tree.read_once) {
                    tree.path_end = end;
                    tree.running_since = end >= 0 ? std::optional<double>(now) : std::nullopt;
                }
            }
            tree.read_once = true;
            tree.codes = codes;
            tree.info = info;
            changes.push_back(Change{key, false, want_codes ? codes : std::string(), info, tree.running_since});
        }
        ++at;
    }
}

py::list StatusSampler::read() {
    std::vector<Change> changes;
    std::array<long long, kRootCodes> roots{};
    std::vector<long long> hooked;
    walk(0.0, true, changes, roots, hooked);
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
    walk(now, false, changes, roots, hooked);
    py::list moved;
    py::list gone;
    for (const Change& change : changes) {
        (change.gone ? gone : moved).append(change.key);
    }
    py::list counts(kRootCodes);
    for (std::size_t code = 0; code < kRootCodes; ++code) counts[code] = roots[code];
    return py::make_tuple(moved, gone, counts, py::cast(hooked));
}

py::dict StatusSampler::latest(const std::vector<long long>& keys) {
    std::vector<Change> found;
    {
        // Copied without the GIL: the walk holds the lock for a while without it.
        py::gil_scoped_release no_gil;
        std::lock_guard<std::mutex> guard(lock_);
        found.reserve(keys.size());
        for (long long key : keys) {
            const auto at = watched_.find(key);
            if (at != watched_.end() && at->second.read_once) {
                const Watched& tree = at->second;
                found.push_back(Change{key, false, tree.codes, tree.info, tree.running_since});
            }
        }
    }
    py::dict out;
    for (const Change& change : found) {
        const TreeObservation::TickInfo& info = change.info;
        out[py::int_(change.key)] =
            py::make_tuple(py::bytes(change.codes), info.tick_count, info.ticking, current_uid(info),
                           seconds(info.last_tick_began), seconds(info.last_tick_seconds), seconds(change.running_since));
    }
    return out;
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
             "([keys of the trees that moved], [keys of trees that stopped], [trees read, by their root's code], "
             "[keys of trees with hooks that may fire]); what each tree's read found is kept for latest().")
        .def("latest", &StatusSampler::latest, py::arg("keys"),
             "{key: (codes, tick_count, ticking, current, last_tick_began, last_tick_seconds, running_since)} as "
             "the last read found each of keys; running_since: when the path from the root to the deepest "
             "RUNNING node became what it is (the time given to the read that saw it change), None without one.")
        .def("__len__", &StatusSampler::size);
}

}  // namespace kestrun::core
