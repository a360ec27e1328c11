#include "observe/status_sampler.hpp"

#include <algorithm>

namespace kestrun::core {

namespace {

bool same(const TreeObservation::TickInfo& a, const TreeObservation::TickInfo& b) {
    return a.tick_count == b.tick_count && a.ticking == b.ticking && a.current == b.current &&
           a.last_tick_began == b.last_tick_began;
}

py::object seconds(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

}  // namespace

void StatusSampler::watch(long long key, const TreeObserver& observer) {
    std::shared_ptr<TreeObservation> seen = observer.observation();
    // The GIL held: read() holds this lock only without the GIL, for one walk of its trees.
    std::lock_guard<std::mutex> guard(lock_);
    for (Watched& entry : watched_) {
        if (entry.key == key) {
            entry = Watched{key, std::move(seen)};
            return;
        }
    }
    watched_.push_back(Watched{key, std::move(seen)});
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

py::list StatusSampler::read() {
    std::vector<Change> changes;
    {
        // The GIL is let go for the whole walk: the bytes are the nodes' own atomics,
        // read inside begin/end_status_read, which keeps the tree from going meanwhile.
        py::gil_scoped_release no_gil;
        std::lock_guard<std::mutex> guard(lock_);
        std::string codes;
        for (auto at = watched_.begin(); at != watched_.end();) {
            TreeObservation& seen = *at->seen;
            if (!seen.begin_status_read()) {
                changes.push_back(Change{at->key, true, {}, {}});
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
            const TreeObservation::TickInfo info = seen.tick_info();
            if (!at->read_once || codes != at->codes || !same(info, at->info)) {
                at->read_once = true;
                at->codes = codes;
                at->info = info;
                changes.push_back(Change{at->key, false, codes, info});
            }
            ++at;
        }
    }
    py::list list(changes.size());
    std::size_t i = 0;
    for (const Change& change : changes) {
        if (change.gone) {
            list[i++] = py::make_tuple(change.key, py::none(), 0, false, py::none(), py::none(), py::none());
            continue;
        }
        const TreeObservation::TickInfo& info = change.info;
        list[i++] = py::make_tuple(change.key, py::bytes(change.codes), info.tick_count, info.ticking,
                                   info.current == 0 ? py::object(py::none()) : py::object(py::int_(info.current)),
                                   seconds(info.last_tick_began), seconds(info.last_tick_seconds));
    }
    return list;
}

void bind_status_sampler(py::module_& module) {
    py::class_<StatusSampler>(module, "StatusSampler",
                              "Reads the statuses and tick counters of many trees in one call with the GIL let "
                              "go, and gives only the trees that changed since its last read.")
        .def(py::init<>())
        .def("watch", &StatusSampler::watch, py::arg("key"), py::arg("observer"),
             "Reads the observer's tree from the next read on, under key (an int).")
        .def("unwatch", &StatusSampler::unwatch, py::arg("key"))
        .def("read", &StatusSampler::read,
             "[(key, codes, tick_count, ticking, current, last_tick_began, last_tick_seconds)] of each tree "
             "that changed since the last read (every tree on its first): codes one byte a node in uid order, "
             "10 + s for an IDLE node that was s; codes None for a tree that stopped (read no more).")
        .def("__len__", &StatusSampler::size);
}

}  // namespace kestrun::core
