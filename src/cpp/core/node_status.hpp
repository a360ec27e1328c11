#pragma once

namespace kestrun::core {

// Values match BehaviorTree.CPP's, so statuses read the same in logs of either core.
enum class NodeStatus : int { IDLE = 0, RUNNING = 1, SUCCESS = 2, FAILURE = 3, SKIPPED = 4 };

constexpr int kStatusCount = 5;

const char* status_name(NodeStatus status);

}  // namespace kestrun::core
