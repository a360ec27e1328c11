// ThreadEngine's methods as the host sees them, in definition order.
#pragma once
#include "engine_function.hpp"

namespace kestrun {

extern const FunctionSpec kThreadEngineMethods[];
extern const int kThreadEngineMethodCount;

extern const char* const kModuleDoc;
extern const char* const kThreadEngineDoc;

}  // namespace kestrun
