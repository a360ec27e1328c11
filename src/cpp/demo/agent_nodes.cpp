#include "agent_nodes.hpp"

#include "action_class.hpp"
#include "agent_framework.hpp"
#include "tree_node.hpp"

namespace kestrun::demo::agent_nodes {
namespace {

pyutil::Ref success(engine::RuntimeData& rt) {
    pyutil::Ref node_status = engine::global(rt, rt.names.NodeStatus.get());
    return node_status ? engine::success_status(node_status.get(), rt.core) : pyutil::Ref();
}

// The names a tick uses, interned at each tick: a tick waits on a model server, so this
// costs nothing worth keeping state for.
struct TickNames {
    agent::Names agent;
    TreeNodeNames node;
    bool init() { return agent.init() && node.init(); }
};

// A fresh model handle and agent on every tick; nothing is kept between ticks.
PyObject* create_agent_tick(engine::RuntimeData& rt, PyObject* const* args) {
    TickNames n;
    if (!n.init()) return nullptr;
    const TreeNode node(args[0], n.node);
    pyutil::Ref model_id_port = port("model_id"), description_port = port("description"), agent_port = port("agent");
    if (!model_id_port || !description_port || !agent_port) return nullptr;
    pyutil::Ref model_id = node.getInputString(model_id_port.get());
    pyutil::Ref description = model_id ? node.getInputString(description_port.get()) : pyutil::Ref();
    if (!description) return nullptr;
    pyutil::Ref ollama = engine::global(rt, n.agent.Ollama.get());
    pyutil::Ref model = ollama ? agent::make_ollama(ollama.get(), model_id.get(), n.agent) : pyutil::Ref();
    pyutil::Ref agent_class = model ? engine::global(rt, n.agent.Agent.get()) : pyutil::Ref();
    pyutil::Ref agent =
        agent_class ? agent::make_agent(agent_class.get(), model.get(), description.get(), n.agent) : pyutil::Ref();
    if (!agent || !node.setOutput(agent_port.get(), agent.get())) return nullptr;
    return success(rt).release();
}

// The stream goes to the blackboard unread: whoever reads the entry consumes it.
PyObject* stream_response_tick(engine::RuntimeData& rt, PyObject* const* args) {
    TickNames n;
    if (!n.init()) return nullptr;
    const TreeNode node(args[0], n.node);
    pyutil::Ref agent_port = port("agent"), input_port = port("user_input"), stream_port = port("response_stream");
    if (!agent_port || !input_port || !stream_port) return nullptr;
    pyutil::Ref agent = node.getInputObject(agent_port.get());
    pyutil::Ref user_input = agent ? node.getInputString(input_port.get()) : pyutil::Ref();
    pyutil::Ref stream = user_input ? agent::run_streaming(agent.get(), user_input.get(), n.agent) : pyutil::Ref();
    if (!stream || !node.setOutput(stream_port.get(), stream.get())) return nullptr;
    return success(rt).release();
}

const pyutil::FunctionSpec kCreateAgentTick = {
    "tick", nullptr, {"node"}, 0, {{"node", "TreeNode"}}, engine::with_runtime<create_agent_tick>,
};

const pyutil::FunctionSpec kStreamResponseTick = {
    "tick", nullptr, {"node"}, 0, {{"node", "TreeNode"}}, engine::with_runtime<stream_response_tick>,
};

const char* const kCreateAgentDoc =
    "创建Agent节点\n"
    "\n"
    "根据模型提供者、模型ID和描述创建一个新的Agent。\n"
    "目前支持Ollama提供者，以后可能支持更多的提供者。\n"
    "\n"
    "输入:\n"
    "    model_provider: 模型提供者（ollama、deepseek、openai、anthropic、gemini）\n"
    "    model_id: 模型ID\n"
    "    description: Agent的描述\n"
    "\n"
    "输出:\n"
    "    agent: 创建的Agent";

}  // namespace

pyutil::Ref define_create_agent_ollama(engine::RuntimeData& rt) {
    return define_action_class(
        rt, "CreateAgentOllama", kCreateAgentDoc,
        {{"model_id", "string", "input"}, {"description", "string", "input"}, {"agent", "object", "output"}},
        kCreateAgentTick);
}

pyutil::Ref define_get_stream_response(engine::RuntimeData& rt) {
    return define_action_class(rt, "GetStreamResponse", nullptr,
                               {{"agent", "object", "input"},
                                {"instructions", "object", "input"},
                                {"response_stream", "object", "output"},
                                {"user_input", "string", "input"}},
                               kStreamResponseTick);
}

}  // namespace kestrun::demo::agent_nodes
