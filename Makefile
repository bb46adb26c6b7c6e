# Quick start: `make demo` builds what is shipped and plays a sample match with
# the recorder loaded; `make test` builds the test programs too and runs every test.
#
#   make            the library, svrdemo (32-bit and native) and the stand-in host
#   make install    into $(DESTDIR)$(PREFIX), stripped, as the package has them:
#                   bin/svrdemo, lib/svr/ (the library and the scripts),
#                   lib/systemd/system/ (the units), share/man/, share/doc/svr/
#   make uninstall  removes them again (same DESTDIR and PREFIX)
#   make deb        build/svr_<version>_i386.deb and the native svrdemo's package
#   make format     clang-format over the C and C++ sources (tracked, or new and not ignored)
#   make lint       the format check; shellcheck on the shell scripts, pyflakes on
#                   the Python files, node --check on the page's script; and a build
#                   of everything (tests too) in $(LINT_BUILD) where any compiler
#                   warning is an error
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
LINT_BUILD ?= $(BUILD)/subdirs/lint
SOURCES = git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h'
SHELL_SCRIPTS = git ls-files -z --cached --others --exclude-standard -- '*.sh' .ci/run
PYTHON_FILES = git ls-files -z --cached --others --exclude-standard -- '*.py'
SCRIPTS_JS = git ls-files -z --cached --others --exclude-standard -- '*.js'
# `make HOST=/path/to/server` pins libsvr.so to that server build (kept for
# later runs of make); `make HOST=` unpins it.
ifneq ($(origin HOST),undefined)
CMAKE_ARGS += -DSVR_HOST=$(if $(HOST),$(abspath $(HOST)),)
endif

.PHONY: all deps build build-tests demo test bench install uninstall deb format lint clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-tests: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DSVR_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The build's output goes to a log: the demo prints the match and its demos.
demo: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@echo "== Building (output in $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-build.log; echo "build failed: $(BUILD)/demo-build.log" >&2; exit 1; }
	@bash scripts/demo.sh $(BUILD)

test: build-tests
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build-tests
	@bash scripts/bench.sh $(BUILD)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

uninstall:
	@DESTDIR="$(DESTDIR)" bash packaging/uninstall.sh $(BUILD) "$(PREFIX)"

deb: build
	@cmake --build $(BUILD) --target deb

format:
	@$(SOURCES) | xargs -0r clang-format -i

lint: deps
	@$(SOURCES) | xargs -0r clang-format --dry-run --Werror || \
	  { echo "make lint: the lines above are not formatted; run make format" >&2; exit 1; }
	@$(SHELL_SCRIPTS) | xargs -0r shellcheck || { echo "make lint: shellcheck found the above" >&2; exit 1; }
	@$(PYTHON_FILES) | xargs -0r pyflakes3 || { echo "make lint: pyflakes found the above" >&2; exit 1; }
	@$(SCRIPTS_JS) | xargs -0r -n1 node --check || { echo "make lint: the script above does not parse" >&2; exit 1; }
	@cmake -S . -B $(LINT_BUILD) $(CMAKE_ARGS) -DSVR_BUILD_TESTS=ON -DSVR_WERROR=ON >/dev/null
	@cmake --build $(LINT_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
