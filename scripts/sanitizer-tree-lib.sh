# Shared by scripts/test and scripts/stress (sourced, not run): how a sanitizer test tree is made,
# so that both make and reuse the same build-test/ and build-tsan/.

# sanitizer_tree_configure DIR asan|tsan: a debug build with warnings as errors.
sanitizer_tree_configure() {
  # LINKGAUGE_TEST_FUZZ=1: the ASan+UBSan tree builds the fuzz programs too (clang only), for
  # scripts/fuzz to run from there: CI builds the project once less that way.
  local fuzz=OFF
  if [ "${LINKGAUGE_TEST_FUZZ:-0}" = 1 ]; then
    fuzz=ON
  fi
  local sanitizer=(-DLINKGAUGE_SANITIZE=ON -DLINKGAUGE_TSAN=OFF -DLINKGAUGE_FUZZ=$fuzz)
  if [ "$2" = tsan ]; then
    sanitizer=(-DLINKGAUGE_SANITIZE=OFF -DLINKGAUGE_TSAN=ON)
  fi
  # clang where it is installed: it builds these trees in two thirds of GCC's time, and the tests
  # run faster under its sanitizers. CXX=g++ keeps GCC; a tree keeps the compiler it was made with.
  local compiler=()
  if [ -z "${CXX:-}" ] && command -v clang++ > /dev/null; then
    compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fi
  local linker=()
  if command -v ld.lld > /dev/null; then
    linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
  fi
  if [ -f "$1/CMakeCache.txt" ]; then
    compiler=()  # naming another compiler would make CMake start the tree again
  fi
  # Unity batches (8 sources compiled as one) parse the shared headers once a batch instead of once
  # a file: most of a clean tree's compile time. LINKGAUGE_UNITY=OFF gives one object per file, for
  # quick rebuilds of a single test file while iterating.
  # Line tables only (-g1): sanitizer reports keep file and line, the build is much lighter.
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="${LINKGAUGE_DEBUG_FLAGS:--g1}" \
    -DLINKGAUGE_WERROR=ON -DCMAKE_UNITY_BUILD="${LINKGAUGE_UNITY:-ON}" "${sanitizer[@]}" "${compiler[@]}" \
    "${linker[@]}"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
