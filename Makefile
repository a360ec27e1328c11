# Entry points: `make demo` and `make test` on a fresh machine; `make dev` for an editable
# install that rebuilds on import; `make test-all` on every supported Python found here;
# `make wheel` for a manylinux wheel in dist/.
PYTHON ?= python3
VENV   ?= .venv
VPY    := $(VENV)/bin/python
# Builds reuse build/<wheel tag> (pyproject.toml); without pip's build isolation the paths
# they compile against stay put, so only what changed is compiled again.
INSTALL := $(VPY) -m pip install --quiet --no-build-isolation
# The model server's extra goes into the default environment only: llama.cpp compiles from
# its sdist (about 3 minutes on 2 cores; pip keeps the wheel), and the model server's tests
# are pure Python, the same on every version, so they run there (scripts/test-all.sh).
DEFAULT_VENV := .venv
comma := ,
MODEL_EXTRA := $(if $(filter $(DEFAULT_VENV),$(VENV)),$(comma)model)
# llama.cpp for any x86-64 with AVX2 rather than this CPU alone: pip's wheel cache does not
# tell CPUs apart, and the native build is hardly faster for the demonstration's model.
LLAMA_CMAKE_ARGS ?= -DGGML_NATIVE=OFF

.PHONY: demo test test-all dev setup venv wheel check-wheel clean

venv:
	@bash scripts/venv.sh "$(PYTHON)" "$(VENV)"

# Installs the package (building every native piece) with the demo, test, scale, monitor and
# trace extras, and in the default environment the model extra.
setup: venv
	CMAKE_ARGS="$(LLAMA_CMAKE_ARGS)" $(INSTALL) ".[demo,test,scale,monitor,trace$(MODEL_EXTRA)]"

# TESTS: the suites to run (every one when empty), e.g. make test TESTS=tests/core
TESTS ?=
test: setup
	@bash scripts/browser-deps.sh
	AGNO_TELEMETRY=$${AGNO_TELEMETRY:-false} KESTRUN_MODEL_TESTS=$(if $(MODEL_EXTRA),required,elsewhere) \
		$(VPY) -m pytest -q $(TESTS)

demo: setup
	@KESTRUN_VENV="$(VENV)" bash scripts/run-demo.sh

# Every supported Python found here, one virtual environment each (.venv-3.X).
# SUITES=versioned: the default Python is left to `make test`, the newest runs every suite,
# the others the suites whose code differs between Pythons (what CI runs).
SUITES ?= all
test-all:
	@bash scripts/test-all.sh "$(PYTHON)" "$(VENV)" "$(SUITES)"

# Editable: Python files are used from src/, and importing kestrun rebuilds what changed.
dev: venv
	CMAKE_ARGS="$(LLAMA_CMAKE_ARGS)" $(INSTALL) --config-settings=editable.rebuild=true --config-settings=editable.verbose=false --editable ".[demo,test,scale,monitor,trace$(MODEL_EXTRA)]"

# A manylinux wheel in dist/, without the demo host program (see README, "Wheels").
wheel: venv
	@bash scripts/build-wheel.sh "$(VENV)"

check-wheel: wheel
	@bash scripts/check-wheel.sh "$(PYTHON)"

clean:
	rm -rf build dist $(VENV) .venv-3.*
