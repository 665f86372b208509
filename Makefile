# Front door for newcomers: see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: deps build test run install clean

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

# Installs zindo-desktop, zindo-mcp and zindo-pane-supervisor under PREFIX/bin, the desktop
# entry and the icons (DESTDIR, when set, is put before every path, for packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)
