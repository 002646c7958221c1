# Sourced by the scripts in this folder: the target, the cache folders and the source download.
#
# VORLIN_WIN_ARCH picks the target: i686 (32-bit x86, the executable we ship; the default) or
# x86_64. Everything built for Windows lives outside the repository, under
# ${XDG_CACHE_HOME:-~/.cache}/vorlin (or $VORLIN_WIN_CACHE), one folder per target, each keyed
# by a stamp of the scripts that fill it: a clean clone reuses it, a changed script rebuilds it.

VORLIN_WIN_ARCH="${VORLIN_WIN_ARCH:-i686}"
case "$VORLIN_WIN_ARCH" in
    i686 | x86_64) ;;
    *) echo "VORLIN_WIN_ARCH must be i686 or x86_64, not $VORLIN_WIN_ARCH" >&2; exit 2 ;;
esac
TRIPLE="$VORLIN_WIN_ARCH-w64-mingw32"
WIN_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WIN_CACHE="${VORLIN_WIN_CACHE:-${XDG_CACHE_HOME:-${HOME:?set HOME or VORLIN_WIN_CACHE}/.cache}/vorlin}"
WIN_JOBS="${JOBS:-2}"

# stamp FILE...: a short digest of the given files, naming one cache generation.
stamp() { cat "$@" | sha256sum | cut -c1-16; }

# fetch_source PACKAGE[=VERSION] DIR: unpacks Debian's source package into DIR (which must not
# exist) and prints the unpacked tree's path. Needs deb-src lines (scripts/setup adds them).
fetch_source() {
    local pkg="$1" dir="$2"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$pkg" >"$dir/apt-source.log" 2>&1) || {
        cat "$dir/apt-source.log" >&2
        echo "windows: apt-get source $pkg failed (deb-src lines missing? run scripts/setup)" >&2
        return 1
    }
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# A lock held while a cache folder is filled, so two builds at once do not both fill it.
with_lock() {
    local lock="$1"
    shift
    mkdir -p "$(dirname "$lock")"
    exec {lockfd}>"$lock"
    flock "$lockfd"
    "$@"
    local rc=$?
    exec {lockfd}>&-
    return $rc
}
