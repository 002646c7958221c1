# Sourced by every bench script after it has set ROOT: BUILD is the release build folder (or
# $VORLIN_BENCH_BUILD), and bench_build TARGET... configures it when missing and builds the
# targets quietly, so that a benchmark always measures the code as it is.
BUILD="${VORLIN_BENCH_BUILD:-$ROOT/build}"

bench_build() {
    if [[ ! -d "$BUILD" ]]; then
        (cd "$ROOT" && cmake --preset release >/dev/null)
    fi
    cmake --build "$BUILD" -j "${JOBS:-2}" --target "$@" >/dev/null
}
