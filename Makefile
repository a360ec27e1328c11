# Two entry points for a fresh machine: `make demo` and `make test`.
PYTHON ?= $(shell command -v python3.11 || command -v python3)
VENV   := .venv
VPY    := $(VENV)/bin/python

.PHONY: demo test setup system-deps clean

system-deps:
	@bash scripts/system-deps.sh

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# Installs the package (building every native piece) with the demo, test and scale extras.
setup: system-deps $(VPY)
	$(VPY) -m pip install --quiet ".[demo,test,scale]"

test: setup
	AGNO_TELEMETRY=$${AGNO_TELEMETRY:-false} $(VPY) -m pytest -q

demo: setup
	@bash scripts/run-demo.sh

clean:
	rm -rf build $(VENV)
