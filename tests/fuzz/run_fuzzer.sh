#!/usr/bin/env bash
# Runs one fuzzer by hand for longer than the test suite does, in the fuzz preset's tree.
#   tests/fuzz/run_fuzzer.sh <thumbnail_fuzz|ws_frame_fuzz|connection_fuzz> [seconds, default 600]
#                            [extra libFuzzer flags]
# The corpus grows in build-fuzz/tests/fuzz/<name>_corpus (the one ctest uses); crashes land in
# the working folder. Copy each crash into tests/fuzz/seeds/ once it is fixed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
NAME="${1:?fuzzer name}"
SECONDS_TO_RUN="${2:-600}"
shift $(($# >= 2 ? 2 : 1))
cd "$ROOT"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-2}"
BUILD="$ROOT/build-fuzz"
CORPUS="$BUILD/tests/fuzz/${NAME}_corpus"
mkdir -p "$CORPUS"
case "$NAME" in
    thumbnail_fuzz)
        SEEDS="$BUILD/tests/fuzz/thumbnail_fuzz_seeds"
        "$BUILD/bin/thumbnail_fuzz_seeds" "$SEEDS"
        ;;
    ws_frame_fuzz) SEEDS="$ROOT/tests/fuzz/seeds/frame" ;;
    connection_fuzz)
        SEEDS="$ROOT/tests/fuzz/seeds/connection"
        set -- -close_fd_mask=1 "$@"
        ;;
    *)
        echo "run_fuzzer.sh: unknown fuzzer $NAME" >&2
        exit 2
        ;;
esac
exec "$BUILD/bin/$NAME" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -timeout=10 \
    -jobs="${JOBS:-1}" "$@" "$CORPUS" "$SEEDS"
