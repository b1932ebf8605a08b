# Shared by the build and test scripts: the compiler cache and the two trees
# the full run builds. Source it; $here is the repository.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$here"   # a clone in another folder still hits the cache
export CCACHE_NOHASHDIR=1
# Precompiled headers are cacheable only with these relaxations.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

kelo_release_dir="${KELO_RELEASE_DIR:-$here/build-release}"
kelo_check_dir="${KELO_CHECK_DIR:-$here/build-check}"

# The release tree (gcc -O2): kelo, the benchmarks and the window's
# end-to-end test; no unit tests, they run in the check tree.
kelo_configure_release() {
  [ -f "$kelo_release_dir/build.ninja" ] && return 0
  cmake -S "$here" -B "$kelo_release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_TESTS=OFF -DKELO_E2E=ON \
    -DKELO_COMPILE_STATS=ON
}

# The check tree (clang -O0): one build with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage serves every unit and
# integration test and every fuzz target. Unoptimised, it compiles in about
# half the time of -O1 (a third for the tests' own files). A compiler warning
# fails its build. Further arguments go to CMake (the full run passes
# -DKELO_PEERS_FROM=<release tree>).
kelo_configure_check() {
  [ -f "$kelo_check_dir/build.ninja" ] && return 0
  CC=clang CXX=clang++ cmake -S "$here" -B "$kelo_check_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELO_SANITIZE=ON -DKELO_FUZZ=ON -DKELO_BENCH=OFF -DKELO_E2E=OFF -DKELO_CHECK_OPT=-O0 -DKELO_WERROR=ON \
    -DKELO_COMPILE_STATS=ON "$@"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
