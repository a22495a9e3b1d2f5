# The two commands of the README: `make demo` and `make test`. Both set up a fresh
# machine first (missing Debian packages, then the npm packages the build fetches).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test demo sanitize bench fuzz clean

all: build

setup:
	./scripts/install_system_packages.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brimbleton_demo
	$(BUILD_DIR)/demo/brimbleton_demo --fresh
	$(BUILD_DIR)/demo/brimbleton_demo

clean:
	rm -rf $(BUILD_DIR)
