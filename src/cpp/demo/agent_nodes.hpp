// The demonstration's two action classes, each made as a class statement would make it:
// by calling SimpleActionNode's metaclass with (name, bases, namespace).
#pragma once
#include "engine/runtime.hpp"

namespace kestrun::demo::agent_nodes {

// CreateAgentOllama: makes an agent over an Ollama model and writes it to `agent`.
pyutil::Ref define_create_agent_ollama(engine::RuntimeData& rt);
// GetStreamResponse: runs the agent on `user_input`, stores the unread stream in `response_stream`.
pyutil::Ref define_get_stream_response(engine::RuntimeData& rt);

}  // namespace kestrun::demo::agent_nodes
