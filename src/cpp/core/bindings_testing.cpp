#include "bindings_testing.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "actions/test_node.hpp"
#include "manual_clock.hpp"

namespace kestrun::core {

namespace py = pybind11;

namespace {

// Seconds (a float) as the clock's ticks; negative, NaN and infinite are refused.
Clock::duration seconds_to_duration(double seconds, const char* what) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw py::value_error(std::string(what) + " must be a finite number of seconds >= 0, not " +
                              std::to_string(seconds));
    }
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;  // a century stands for "never"
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

double duration_to_seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void check_return_status(NodeStatus status) {
    if (status == NodeStatus::IDLE) {
        throw py::value_error("TestNodeConfig: return_status must not be IDLE");
    }
}

NodeStatus status_named(const std::string& pattern, const std::string& text) {
    static const std::pair<const char*, NodeStatus> kNames[] = {{"SUCCESS", NodeStatus::SUCCESS},
                                                              {"FAILURE", NodeStatus::FAILURE},
                                                              {"RUNNING", NodeStatus::RUNNING},
                                                              {"SKIPPED", NodeStatus::SKIPPED},
                                                              {"IDLE", NodeStatus::IDLE}};
    for (const auto& [name, status] : kNames) {
        if (text == name) {
            return status;
        }
    }
    throw py::value_error("substitution rules: TestNodeConfigs[\"" + pattern + "\"].return_status \"" + text +
                          "\" is not a node status (SUCCESS, FAILURE, RUNNING or SKIPPED)");
}

// obj[key] as a str, or as an int for async_delay; a missing key is an error only when `required`.
py::object member(const py::dict& obj, const char* key, const std::string& where, bool required,
                  PyTypeObject* type) {
    if (!obj.contains(key)) {
        if (required) {
            throw py::value_error("substitution rules: " + where + " has no \"" + key + "\"");
        }
        return py::none();
    }
    py::object value = obj[key];
    const bool fits = type == &PyLong_Type ? PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())
                                           : PyObject_TypeCheck(value.ptr(), type) != 0;
    if (!fits) {
        throw py::value_error("substitution rules: " + where + "[\"" + key + "\"] must be " +
                              (type == &PyLong_Type ? "an integer" : "a string"));
    }
    return value;
}

py::dict object_at(const py::handle& value, const std::string& where) {
    if (!PyDict_Check(value.ptr())) {
        throw py::value_error("substitution rules: " + where + " must be a JSON object");
    }
    return py::reinterpret_borrow<py::dict>(value);
}

}  // namespace

py::list parse_substitution_rules(const std::string& json_text) {
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("loads")(json_text);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        throw py::value_error(std::string("substitution rules: not JSON: ") + py::str(error.value()).cast<std::string>());
    }
    const py::dict root = object_at(parsed, "the text");
    // TestNodeConfigs may be left out when every rule names an ID.
    py::dict configs;
    if (root.contains("TestNodeConfigs")) {
        for (const auto& [name, value] : object_at(root["TestNodeConfigs"], "TestNodeConfigs")) {
            const std::string config_name = py::str(name);
            const std::string where = "TestNodeConfigs[\"" + config_name + "\"]";
            const py::dict fields = object_at(value, where);
            TestNodeSpec spec;
            spec.return_status =
                status_named(config_name, member(fields, "return_status", where, true, &PyUnicode_Type).cast<std::string>());
            check_return_status(spec.return_status);
            if (py::object delay = member(fields, "async_delay", where, false, &PyLong_Type); !delay.is_none()) {
                const long long msec = delay.cast<long long>();
                spec.async_delay = std::chrono::milliseconds(std::max(msec, 0LL));
            }
            for (const auto& [key, into] : {std::pair<const char*, std::string*>{"success_script", &spec.success_script},
                                            {"failure_script", &spec.failure_script},
                                            {"post_script", &spec.post_script}}) {
                if (py::object text = member(fields, key, where, false, &PyUnicode_Type); !text.is_none()) {
                    *into = text.cast<std::string>();
                }
            }
            configs[name] = py::cast(std::move(spec));
        }
    }
    if (!root.contains("SubstitutionRules")) {
        throw py::value_error("substitution rules: the text has no \"SubstitutionRules\"");
    }
    py::list rules;
    for (const auto& [pattern, value] : object_at(root["SubstitutionRules"], "SubstitutionRules")) {
        if (!PyUnicode_Check(value.ptr())) {
            throw py::value_error("substitution rules: SubstitutionRules[\"" + py::str(pattern).cast<std::string>() +
                                  "\"] must be a string (a TestNodeConfigs name or a registered ID)");
        }
        // A name of TestNodeConfigs is that test node; anything else is a registered ID.
        py::object replacement = configs.contains(value) ? py::object(configs[value]) : py::reinterpret_borrow<py::object>(value);
        rules.append(py::make_tuple(pattern, replacement));
    }
    return rules;
}

void bind_testing(py::module_& m) {
    py::class_<TestNodeSpec>(m, "TestNodeConfig",
                             "What a test node does in place of the node a substitution rule replaces: it returns "
                             "return_status (or what complete_func() returns), after async_delay seconds of RUNNING "
                             "when that is above 0, running success_script or failure_script and then post_script.")
        .def(py::init([](NodeStatus return_status, double async_delay, std::string success_script,
                         std::string failure_script, std::string post_script, py::object complete_func) {
                 check_return_status(return_status);
                 if (!complete_func.is_none() && !PyCallable_Check(complete_func.ptr())) {
                     throw py::type_error("TestNodeConfig: complete_func must be callable or None");
                 }
                 TestNodeSpec spec;
                 spec.return_status = return_status;
                 spec.async_delay = seconds_to_duration(async_delay, "TestNodeConfig: async_delay");
                 spec.success_script = std::move(success_script);
                 spec.failure_script = std::move(failure_script);
                 spec.post_script = std::move(post_script);
                 spec.complete_func = std::move(complete_func);
                 return spec;
             }),
             py::kw_only(), py::arg_v("return_status", NodeStatus::SUCCESS, "NodeStatus.SUCCESS"), py::arg("async_delay") = 0.0,
             py::arg("success_script") = "", py::arg("failure_script") = "", py::arg("post_script") = "",
             py::arg("complete_func") = py::none())
        .def_property(
            "return_status", [](const TestNodeSpec& spec) { return spec.return_status; },
            [](TestNodeSpec& spec, NodeStatus status) {
                check_return_status(status);
                spec.return_status = status;
            })
        .def_property(
            "async_delay", [](const TestNodeSpec& spec) { return duration_to_seconds(spec.async_delay); },
            [](TestNodeSpec& spec, double seconds) {
                spec.async_delay = seconds_to_duration(seconds, "TestNodeConfig: async_delay");
            })
        .def_readwrite("success_script", &TestNodeSpec::success_script)
        .def_readwrite("failure_script", &TestNodeSpec::failure_script)
        .def_readwrite("post_script", &TestNodeSpec::post_script)
        .def_property(
            "complete_func",
            [](const TestNodeSpec& spec) { return spec.complete_func ? spec.complete_func : py::none(); },
            [](TestNodeSpec& spec, py::object func) {
                if (!func.is_none() && !PyCallable_Check(func.ptr())) {
                    throw py::type_error("TestNodeConfig: complete_func must be callable or None");
                }
                spec.complete_func = std::move(func);
            })
        // Pickled (Ray sends rules to its hosts) as its fields; complete_func as pickle takes it.
        .def(py::pickle(
            [](const TestNodeSpec& spec) {
                return py::make_tuple(spec.return_status, duration_to_seconds(spec.async_delay), spec.success_script,
                                      spec.failure_script, spec.post_script,
                                      spec.complete_func ? spec.complete_func : py::none());
            },
            [](const py::tuple& state) {
                if (state.size() != 6) {
                    throw py::value_error("TestNodeConfig: a pickled state has 6 fields");
                }
                TestNodeSpec spec;
                spec.return_status = state[0].cast<NodeStatus>();
                check_return_status(spec.return_status);
                spec.async_delay = seconds_to_duration(state[1].cast<double>(), "TestNodeConfig: async_delay");
                spec.success_script = state[2].cast<std::string>();
                spec.failure_script = state[3].cast<std::string>();
                spec.post_script = state[4].cast<std::string>();
                spec.complete_func = py::reinterpret_borrow<py::object>(state[5]);
                return spec;
            }))
        .def("__repr__", [](const TestNodeSpec& spec) {
            static const char* kNames[] = {"IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"};
            return "TestNodeConfig(return_status=NodeStatus." +
                   std::string(kNames[static_cast<int>(spec.return_status)]) +
                   ", async_delay=" + std::to_string(duration_to_seconds(spec.async_delay)) + ")";
        });

    // Its name starts with "Test": pytest would try to collect it from every test module importing it.
    m.attr("TestNodeConfig").attr("__test__") = false;

    py::class_<ManualClock, std::shared_ptr<ManualClock>>(
        m, "ManualClock",
        "Time that moves only when advance() is called. Given to an engine (clock=...), every timer of its "
        "trees reads it; advance() wakes the trees whose timers it makes due. It starts at 0.")
        .def(py::init<>())
        .def("now", [](const ManualClock& clock) { return duration_to_seconds(clock.now().time_since_epoch()); },
             "Seconds since the clock was made.")
        .def(
            "advance",
            [](ManualClock& clock, double seconds) {
                // Takes the clock's lock and each due tree's wake-up lock for a moment, GIL held.
                clock.advance(seconds_to_duration(seconds, "ManualClock.advance: seconds"));
            },
            py::arg("seconds"), py::pos_only(), "Moves time on and wakes the trees whose timers are then due.")
        .def_property_readonly("pending_timers", &ManualClock::pending, "Timers armed and not yet due.");

    m.def("parse_substitution_rules", &parse_substitution_rules, py::arg("json_text"), py::pos_only(),
          "The (pattern, replacement) pairs of a JSON text in BehaviorTree.CPP's format (\"TestNodeConfigs\", "
          "\"SubstitutionRules\"; async_delay in milliseconds).");
}

}  // namespace kestrun::core
