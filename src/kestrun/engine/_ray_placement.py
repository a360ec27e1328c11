"""Where a tree's actor may run: the Ray actor options a tree accepts, and their defaults."""

# The options that only say where an actor runs and what it brings along.
# Options that would change how a tree behaves are left out on purpose:
# max_concurrency (a tree serves one command at a time), max_restarts (a
# restarted actor would be a new, empty tree answering the old one's commands),
# lifetime="detached" (the actor would outlive the engine and the program).
TREE_OPTIONS = (
    "num_cpus", "num_gpus", "memory", "resources", "accelerator_type",
    "label_selector", "scheduling_strategy", "runtime_env",
)

# Most trees wait (on a model, a service, a timer), so a tree reserves a
# hundredth of a core: a 16-core node takes 1,600 of them. Trees that compute
# ask for num_cpus=1.
DEFAULTS = {"num_cpus": 0.01}


def merged(base, given):
    """`base` updated with `given`, refusing any key that is not a tree option."""
    for key in given:
        if key not in TREE_OPTIONS:
            raise TypeError(f"unknown tree option '{key}' (known: {', '.join(TREE_OPTIONS)})")
    options = dict(base)
    options.update(given)
    return options
