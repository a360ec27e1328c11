#include "wait_cycles.hpp"

#include <vector>

#include "messages.hpp"

namespace kestrun::engine {
namespace {

// The message naming the cycle: its trees in the order they wait on one another
// ("a -> b -> a").
pyutil::Ref name_cycle(const std::vector<TreeState*>& chain) {
    pyutil::Ref ids = pyutil::Ref::steal(PyList_New(0));
    if (!ids) return {};
    for (TreeState* st : chain) {
        pyutil::Ref text = pyutil::Ref::steal(PyObject_Str(st->tree_id.get()));
        if (!text || PyList_Append(ids.get(), text.get()) < 0) return {};
    }
    pyutil::Ref arrow = pyutil::Ref::steal(PyUnicode_FromString(" -> "));
    pyutil::Ref chain_text = arrow ? pyutil::Ref::steal(PyUnicode_Join(arrow.get(), ids.get())) : pyutil::Ref();
    return chain_text ? compose(Msg::wait_cycle, {chain_text.get()}) : pyutil::Ref();
}

}  // namespace

WaitingOn::WaitingOn(RuntimeData& rt, TreeState& target) {
    me_ = tree_served_here(rt);
    if (!me_) {
        entered_ = true;
        return;
    }
    // Every link is a worker blocked on the next tree; the GIL, held here, keeps the
    // links still. A chain longer than the number of serving workers repeats itself.
    std::vector<TreeState*> chain{me_};
    TreeState* next = &target;
    for (size_t links = 0; next && links <= rt.workers.size(); ++links) {
        chain.push_back(next);
        if (next == me_) {
            cycle_ = name_cycle(chain);
            me_ = nullptr;
            return;
        }
        next = next->waiting_on;
    }
    before_ = me_->waiting_on;
    me_->waiting_on = &target;
    entered_ = true;
}

WaitingOn::~WaitingOn() {
    if (me_) me_->waiting_on = before_;
}

}  // namespace kestrun::engine
