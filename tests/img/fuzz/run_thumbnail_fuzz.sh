#!/usr/bin/env bash
# Runs the thumbnail fuzzer by hand for longer than the test suite does.
#   tests/img/fuzz/run_thumbnail_fuzz.sh <build folder> [seconds, default 600] [extra libFuzzer flags]
# The corpus grows in <build folder>/thumbnail_fuzz_corpus; crashes land in the working folder.
set -euo pipefail
BUILD="${1:?build folder (configured with clang available, e.g. build-asan)}"
SECONDS_TO_RUN="${2:-600}"
shift $(( $# >= 2 ? 2 : 1 ))
cmake --build "$BUILD" --target thumbnail_fuzz thumbnail_fuzz_seeds
SEEDS="$BUILD/thumbnail_fuzz_seeds"
CORPUS="$BUILD/thumbnail_fuzz_corpus"
"$BUILD/bin/thumbnail_fuzz_seeds" "$SEEDS"
mkdir -p "$CORPUS"
exec "$BUILD/bin/thumbnail_fuzz" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 \
    -jobs="${JOBS:-1}" "$@" "$CORPUS" "$SEEDS"
