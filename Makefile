# The two commands of the README: `make demo` and `make test`.
# Each installs the Debian packages that are missing, builds into build/, then runs.
# `make test` also runs the sanitizer pass, short fuzz runs and a short soak (see README.md);
# `make sanitize`, `make fuzz` and `make soak` run them alone.

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

PACKAGES := cmake ninja-build g++ pkg-config \
	libopencv-dev libjpeg-dev zlib1g-dev \
	libomniorb4-dev libcos4-dev omniidl omniorb-nameserver \
	libace-dev libtnt-dev libjama-dev libcminpack-dev \
	libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth libx11-dev \
	clang libclang-rt-14-dev \
	libcpp-httplib-dev nlohmann-json3-dev chromium jq

.PHONY: all deps build test demo format clean sanitize asan tsan fuzz soak

# Sanitizer builds live beside the main one and build only what their pass runs: the unit tests
# (ASan+UBSan) and the concurrency tests of the middleware and the component (TSan).
ASAN_DIR ?= $(BUILD_DIR)-asan
TSAN_DIR ?= $(BUILD_DIR)-tsan
FUZZ_DIR ?= $(BUILD_DIR)-fuzz
ASAN_TESTS := base_test matrix_test image_test camera_test rtm_test rtm_data_types_test \
	component_test stereo_camera_test stereo_test tools_test
TSAN_TESTS := rtm_test component_test
# Every report ends the test that raised it, and the test fails.
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=0:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp
FUZZ_TARGETS := config image frame model std_image
FUZZ_SECONDS ?= 60
SOAK_FRAMES ?= 2000

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' \
	    || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "Missing Debian packages:$$missing"; \
	    echo "Install them as root, then run make again:"; \
	    echo "  sudo apt-get update && sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	  echo "Installing Debian packages:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The robustness passes run first, so that the run ends with the whole suite's CTest summary.
test: build
	$(MAKE) sanitize
	$(MAKE) fuzz FUZZ_SECONDS=20
	$(MAKE) soak SOAK_FRAMES=300
	@cd $(BUILD_DIR) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  if [ -s skipped-tests.txt ]; then \
	    echo "Skipped because their data is not in this checkout:"; cat skipped-tests.txt; \
	  fi; exit $$status; }

sanitize: asan tsan

asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVISTREL_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(ASAN_TESTS)
	cd $(ASAN_DIR) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -E '_NOT_BUILT'

tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVISTREL_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_DIR) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -E '_NOT_BUILT'

# Each libFuzzer target runs FUZZ_SECONDS from the committed seeds (fuzz/corpus/<target>); the
# corpus it grows and any crashing input stay in $(FUZZ_DIR).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVISTREL_FUZZ=ON -DVISTREL_SANITIZE=address,undefined,fuzzer-no-link
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t || exit 1; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  $(SAN_ENV) $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/fuzz_$$t- $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t \
	    || { echo "fuzz_$$t found a fault: input in $(FUZZ_DIR)/fuzz_$$t-*"; exit 1; }; \
	done

# The demo set-up played in a loop: resident memory every 100 frames, a model change every 200.
soak: build
	./scripts/soak.sh $(BUILD_DIR) $(SOAK_FRAMES)

demo: build
	@./scripts/demo.sh $(BUILD_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
