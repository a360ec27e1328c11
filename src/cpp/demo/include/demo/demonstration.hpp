// The demonstration program the module runs when it is the host's main module.
#pragma once
#include "engine/runtime.hpp"

namespace kestrun::demo {

// Runs it to the end; false with the first error set. Names it makes are bound in the
// module's namespace, as a main program's globals would be.
bool run_demonstration(engine::RuntimeData& rt);

}  // namespace kestrun::demo
