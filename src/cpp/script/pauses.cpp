#include "script/pauses.hpp"

namespace kestrun::script::detail {

thread_local Pauses* installed_pauses __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace kestrun::script::detail
