// Two trees, one question each, the streamed answers printed in turn.
#include "demo/demonstration.hpp"

#include <string>
#include <vector>

#include "agent_framework.hpp"
#include "agent_nodes.hpp"
#include "pyutil/module_imports.hpp"
#include "pyutil/python_call.hpp"

namespace kestrun::demo {
namespace {

// Exactly as it is shipped: leading line end, the blanks and tabs, the trailing blanks.
const char* const kTreeXml =
    "\n"
    "    <root BTCPP_format=\"4\">\n"
    "        <BehaviorTree ID=\"MainTree\">\n"
    "            <Sequence name=\"root_sequence\">\n"
    "                <CreateAgentOllama model_id=\"qwen3:30b\" agent=\"{agent}\" description=\"You are an enthusiastic "
    "news reporter with a flair for storytelling!\"/>\n"
    "                    <KeepRunningUntilFailure>  \n"
    "                        <Sequence>\n"
    "                            <GetStreamResponse \n"
    "                            \tagent=\"{agent}\" \n"
    "                            \tinstructions=\"{instructions}\" \n"
    "                            \tuser_input=\"{user_input}\" \n"
    "                            \tresponse_stream=\"{response_stream}\"/>     \n"
    "                        </Sequence>\n"
    "                    </KeepRunningUntilFailure>\n"
    "            </Sequence>\n"
    "        </BehaviorTree>\n"
    "    </root>\n"
    "    ";

class Demonstration {
public:
    explicit Demonstration(engine::RuntimeData& rt) : rt_(rt), globals_(rt.globals.get()) {}

    bool run() {
        if (!agent_names_.init() || !import_framework() ||
            !bind("CreateAgentOllama", agent_nodes::define_create_agent_ollama(rt_)) ||
            !bind("GetStreamResponse", agent_nodes::define_get_stream_response(rt_)))
            return false;
        PyObject* engine_class = lookup("ThreadEngine");
        if (!engine_class || !bind("engine", pyutil::Ref::steal(PyObject_CallNoArgs(engine_class)))) return false;
        engine_ = pyutil::Ref::borrow(PyDict_GetItemString(globals_, "engine"));
        if (!call("register_action_class", "OU", lookup("CreateAgentOllama"), "CreateAgentOllama") ||
            !call("register_action_class", "OU", lookup("GetStreamResponse"), "GetStreamResponse") ||
            !bind("xml_text", pyutil::Ref::steal(PyUnicode_FromString(kTreeXml))))
            return false;
        if (ask_both()) return true;
        stop_created_trees();
        return false;
    }

private:
    bool import_framework() {
        return pyutil::import_from_into(globals_, "agno.models.ollama", {"Ollama"}) &&
               pyutil::import_from_into(globals_, "agno.agent", {"Agent", "RunResponse"});
    }

    bool ask_both() {
        if (!create("tree_id0", "tree0") || !create("tree_id1", "tree1")) return false;
        return ask("tree_id0", "中国上海的新闻") && ask("tree_id1", "中国北京的新闻") && call("stop_all_trees", "");
    }

    bool create(const char* variable, const char* tree_id) {
        pyutil::Ref id = call("create_tree_from_text", "OU", lookup("xml_text"), tree_id);
        if (!id) return false;
        created_.push_back(id);
        return bind(variable, id);
    }

    // One question: set it, tick once, print the streamed answer and one line end.
    bool ask(const char* tree_variable, const char* question) {
        PyObject* tree_id = lookup(tree_variable);
        if (!tree_id || !call("set_blackboard_data", "OsU", tree_id, "user_input", question) ||
            !bind("status", call("tick_once", "O", tree_id)) ||
            !bind("response_stream", call("get_blackboard_data", "Os", tree_id, "response_stream")))
            return false;
        pyutil::Ref chunks = pyutil::Ref::steal(PyObject_GetIter(lookup("response_stream")));
        if (!chunks) return false;
        while (pyutil::Ref chunk = pyutil::Ref::steal(PyIter_Next(chunks.get()))) {
            if (!bind("response", chunk)) return false;
            pyutil::Ref content = agent::content_of(chunk.get(), agent_names_);
            pyutil::Ref text = content ? pyutil::Ref::steal(PyObject_Str(content.get())) : pyutil::Ref();
            if (!text || !write(text.get())) return false;
        }
        if (PyErr_Occurred()) return false;
        pyutil::Ref line_end = pyutil::Ref::steal(PyUnicode_FromString("\n"));
        return line_end && write(line_end.get());
    }

    // Text to sys.stdout, flushed so the answer appears as it streams.
    static bool write(PyObject* text) {
        PyObject* out = PySys_GetObject("stdout");
        if (!out || out == Py_None) return true;
        if (PyFile_WriteObject(text, out, Py_PRINT_RAW) < 0) return false;
        return static_cast<bool>(pyutil::Ref::steal(PyObject_CallMethod(out, "flush", nullptr)));
    }

    // When a step fails after the trees exist, stop them, or their workers (ordinary
    // threads) would keep the process from ending. The step's error is what propagates.
    void stop_created_trees() {
        pyutil::SavedError step_error;
        for (const pyutil::Ref& tree_id : created_) {
            pyutil::Ref ids = call("get_tree_ids", "");
            const int held = ids ? PySequence_Contains(ids.get(), tree_id.get()) : -1;
            if (held == 1 && !call("stop_tree", "O", tree_id.get())) PyErr_WriteUnraisable(engine_.get());
            PyErr_Clear();
        }
    }

    template <class... Args>
    pyutil::Ref call(const char* method, const char* format, Args... args) {
        if (*format == '\0') return pyutil::Ref::steal(PyObject_CallMethod(engine_.get(), method, nullptr));
        const std::string tuple_format = std::string("(") + format + ")";
        return pyutil::Ref::steal(PyObject_CallMethod(engine_.get(), method, tuple_format.c_str(), args...));
    }

    bool bind(const char* name, pyutil::Ref value) {
        return value && PyDict_SetItemString(globals_, name, value.get()) == 0;
    }
    PyObject* lookup(const char* name) { return PyDict_GetItemString(globals_, name); }

    engine::RuntimeData& rt_;
    PyObject* globals_;
    agent::Names agent_names_;
    pyutil::Ref engine_;
    std::vector<pyutil::Ref> created_;
};

}  // namespace

bool run_demonstration(engine::RuntimeData& rt) { return Demonstration(rt).run(); }

}  // namespace kestrun::demo
