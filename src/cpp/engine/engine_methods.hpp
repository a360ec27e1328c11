// The Python-visible methods of ThreadEngine. Each takes its arguments in declaration
// order, `self` first, defaults filled in, and checks their declared kinds itself.
#pragma once
#include <Python.h>

#include "engine/runtime.hpp"

namespace kestrun::engine {

#define KESTRUN_ENGINE_METHOD(name) PyObject* name(RuntimeData& rt, PyObject* const* a);
KESTRUN_ENGINE_METHOD(m_init)
KESTRUN_ENGINE_METHOD(m_register_action_behavior)
KESTRUN_ENGINE_METHOD(m_register_action_class)
KESTRUN_ENGINE_METHOD(m_run_tree)
KESTRUN_ENGINE_METHOD(m_process_command)
KESTRUN_ENGINE_METHOD(m_create_tree_from_text)
KESTRUN_ENGINE_METHOD(m_create_tree_from_file)
KESTRUN_ENGINE_METHOD(m_check_tree_exists)
KESTRUN_ENGINE_METHOD(m_get_tree_ids)
KESTRUN_ENGINE_METHOD(m_send_command)
KESTRUN_ENGINE_METHOD(m_post_command)
KESTRUN_ENGINE_METHOD(m_posted_answer)
KESTRUN_ENGINE_METHOD(m_tick_once)
KESTRUN_ENGINE_METHOD(m_tick_until_failure)
KESTRUN_ENGINE_METHOD(m_tick_until_success)
KESTRUN_ENGINE_METHOD(m_tick_n_times)
KESTRUN_ENGINE_METHOD(m_get_tree_status)
KESTRUN_ENGINE_METHOD(m_get_blackboard_data)
KESTRUN_ENGINE_METHOD(m_set_blackboard_data)
KESTRUN_ENGINE_METHOD(m_get_all_blackboard_data)
KESTRUN_ENGINE_METHOD(m_reset_tree)
KESTRUN_ENGINE_METHOD(m_stop_tree)
KESTRUN_ENGINE_METHOD(m_stop_all_trees)
KESTRUN_ENGINE_METHOD(m_teardown)
KESTRUN_ENGINE_METHOD(m_add_substitution_rule)
KESTRUN_ENGINE_METHOD(m_load_substitution_rules)
KESTRUN_ENGINE_METHOD(m_clear_substitution_rules)
#undef KESTRUN_ENGINE_METHOD

}  // namespace kestrun::engine
