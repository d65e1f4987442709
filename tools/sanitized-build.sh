# The sanitized build that tools/test --sanitize tests and tools/fuzz fuzzes:
# one build in build-asan/, so that CI compiles the tree under the
# sanitizers once. clang (libFuzzer comes with it), AddressSanitizer and
# UndefinedBehaviorSanitizer, every library instrumented for coverage as
# libFuzzer needs; the fuzz targets are built with the tests.
# Sourced, not run.
sanitized_dir=build-asan
sanitized_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
  -DORVANE_SANITIZE=ON -DORVANE_BUILD_FUZZ=ON -DORVANE_BUILD_BENCH=OFF
)
