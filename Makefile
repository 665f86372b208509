# Front door for newcomers: see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test run clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test:
	scripts/test

# Builds everything and starts the desktop program (needs a graphical session).
run: build
	$(BUILD)/desktop/zindo-desktop

clean:
	rm -rf $(BUILD)
