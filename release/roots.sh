#!/usr/bin/env bash
# Debian roots that hold the interpreters this machine does not have: CPython
# 3.14 and 3.15 from Debian unstable, and arm64 roots whose CPythons run under
# qemu-user (Debian has no CPython 3.12 in any suite: see build-wheels.sh). Each root is made once with mmdebstrap under build/roots/ and
# reused while the package list it was made with stays the same.
#
#   release/roots.sh [NAME...]      makes the named roots (all without names)
#   release/roots.sh --list         prints NAME ARCH SUITE lines
# Sourced by build-wheels.sh and test-platforms.sh for its functions.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/release/toolchain.sh"
ROOTS_DIR="$ROOT/build/roots"
HOST_APT=(mmdebstrap debian-archive-keyring)

# What building CPython from Debian's source in the unstable root needs
# (release/free-threaded.sh): dpkg-source, a compiler and the headers of the
# libraries its standard modules wrap.
FREE_THREADED_BUILD_DEPS="dpkg-dev gcc make pkg-config libffi-dev libssl-dev zlib1g-dev libexpat1-dev libbz2-dev liblzma-dev libmpdec-dev libsqlite3-dev libzstd-dev"
# name arch suite packages...; the CPythons each root holds are in root_pythons.
# The arm64 roots are unpacked, not installed (make_root), so they name the
# shell and the tools their scripts use, which an installed root has anyway.
ROOT_SPECS=(
    "unstable-amd64 amd64 unstable python3.14-dev python3.14-venv python3.15-dev python3.15-venv ca-certificates $FREE_THREADED_BUILD_DEPS"
    "bookworm-arm64 arm64 bookworm python3.11-dev python3.11-venv dash coreutils"
    "sdist-bookworm-amd64 amd64 bookworm g++ cmake ninja-build python3-dev python3-venv ca-certificates"
    "trixie-arm64 arm64 trixie python3.13-dev python3.13-venv dash coreutils"
    "unstable-arm64 arm64 unstable python3.14-dev python3.14-venv python3.15-dev python3.15-venv dash coreutils"
)

root_spec() {
    local entry
    for entry in "${ROOT_SPECS[@]}"; do
        [ "${entry%% *}" = "$1" ] && { echo "$entry"; return 0; }
    done
    echo "no root named $1" >&2
    return 1
}

root_path() { echo "$ROOTS_DIR/$1"; }

list_roots() {
    local entry
    for entry in "${ROOT_SPECS[@]}"; do echo "${entry%% *}"; done
}

# The CPython versions a root holds, from its package list.
root_pythons() {
    local pkg
    for pkg in $(root_spec "$1"); do
        case "$pkg" in python3.*-dev) pkg="${pkg#python}"; echo "${pkg%-dev}" ;; esac
    done
}

host_tools() {
    local missing=() pkg
    for pkg in "${HOST_APT[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing Debian packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Bookworm's qemu-user (7.2) cannot run unstable's arm64 packages: mmdebstrap
# stops while dpkg configures them. The arm64 roots run under the qemu-user
# of Debian trixie instead, unpacked from its package under build/toolchain/.
QEMU_SUITE=trixie
QEMU_DIR="$ROOT/build/toolchain/qemu-$QEMU_SUITE"

newer_qemu() {
    local bin="$QEMU_DIR/usr/bin/qemu-aarch64" apt="$QEMU_DIR.apt"
    local line="deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR $QEMU_SUITE main"
    [ -x "$bin" ] && { echo "$bin"; return 0; }
    rm -rf "$apt" "$QEMU_DIR"
    mkdir -p "$apt/debs"
    private_apt "$apt" "$line" update -qq >&2
    (cd "$apt/debs" && private_apt "$apt" "$line" download qemu-user >&2)
    dpkg-deb -x "$apt"/debs/qemu-user_*.deb "$QEMU_DIR"
    rm -rf "$apt"
    echo "$bin"
}

# Foreign binaries run through qemu-user: binfmt_misc mounted and the qemu
# handler registered with the F flag (the kernel opens it once, so a chroot
# needs no qemu of its own) and P (argv[0] kept, which qemu learns from the
# kernel). An older handler of the same name is replaced.
enable_emulation() {
    local misc=/proc/sys/fs/binfmt_misc bin current
    [ -e "$misc/register" ] || mount -t binfmt_misc binfmt_misc "$misc"
    # Another tree's copy of the same qemu serves as well: replacing it would
    # leave that tree's emulated processes without a handler for a moment.
    current="$(sed -n 's/^interpreter //p' "$misc/qemu-aarch64" 2>/dev/null)"
    case "$current" in */qemu-"$QEMU_SUITE"/usr/bin/qemu-aarch64) [ -x "$current" ] && return 0 ;; esac
    bin="$(newer_qemu)"
    [ -e "$misc/qemu-aarch64" ] && echo -1 >"$misc/qemu-aarch64"
    printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$bin"':FP' >"$misc/register"
    grep -qx "interpreter $bin" "$misc/qemu-aarch64" || { echo "qemu-aarch64 is not registered with binfmt_misc" >&2; return 1; }
}

make_root() {
    local name="$1" entry arch suite packages dir
    entry="$(root_spec "$name")"
    read -r _ arch suite packages <<<"$entry"
    dir="$(root_path "$name")"
    if [ -f "$dir.done" ] && [ "$(cat "$dir.done")" = "$entry" ]; then
        return 0
    fi
    host_tools
    [ "$arch" = "amd64" ] || enable_emulation
    echo "== making the $suite $arch root in $dir (log: $dir.log)"
    rm -rf "$dir" "$dir.done"
    mkdir -p "$ROOTS_DIR"
    local start=$SECONDS variant=(--variant=apt)
    # A root of another machine is unpacked without running its packages'
    # scripts: under qemu those took 6 to 72 minutes a root, unpacking takes
    # seconds. What the scripts would have made and the roots' users need is
    # made here: merged /usr (the directory links) and the CA bundle pip reads.
    [ "$arch" = "amd64" ] || variant=(--variant=extract --setup-hook=/usr/share/mmdebstrap/hooks/merged-usr/setup00.sh)
    # The mirror may serve a Release file past its validity date: the archive
    # signature is still checked.
    if ! mmdebstrap --arch="$arch" "${variant[@]}" --include="${packages// /,}" \
            --aptopt='Acquire::Check-Valid-Until "false"' \
            "$suite" "$dir" "$MIRROR" >"$dir.log" 2>&1; then
        tail -20 "$dir.log" >&2
        echo "making the $name root failed" >&2
        return 1
    fi
    if [ "$arch" != "amd64" ]; then
        mkdir -p "$dir/proc" "$dir/root" "$dir/etc/ssl/certs"
        cp "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$dir/etc/ssl/certs/ca-certificates.crt"
    fi
    echo "$entry" >"$dir.done"
    echo "== $name root made in $((SECONDS - start)) s"
}

# Makes the named roots side by side, each logging to its own file: one
# mostly runs a single process at a time (an emulated dpkg, or a download), so
# on two CPUs several finish sooner together than one after another.
make_roots() {
    local name pids=() pid failed=0
    host_tools
    for name in "$@"; do
        [ "$(root_spec "$name" | cut -d' ' -f2)" = "amd64" ] || { enable_emulation; break; }
    done
    for name in "$@"; do
        make_root "$name" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    return "$failed"
}

# Runs a command inside a root, with the host's /tmp at /tmp (so files and the
# loopback simulator can be shared), the source tree at the path it has here
# (so a build in a root names the same files as one here, and zig's cache
# serves both) and name resolution for the package index. The mounts vanish
# with the namespace.
in_root() {
    local name="$1" dir
    shift
    dir="$(root_path "$name")"
    [ "$(root_spec "$name" | cut -d' ' -f2)" = "amd64" ] || enable_emulation
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    # pip in the root trusts what the host's pip trusts (a proxy's own CA).
    local cert="${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}"
    [ -f "$cert" ] && cp "$cert" "$dir/etc/host-ca.crt"
    unshare --mount -- /bin/sh -c '
        dir="$1" src="$2"; shift 2
        mount --rbind /dev "$dir/dev"
        mount -t proc proc "$dir/proc"
        mount --bind /tmp "$dir/tmp"
        mkdir -p "$dir$src"
        mount --bind "$src" "$dir$src"
        exec chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
            PIP_CERT=/etc/host-ca.crt PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"
    ' sh "$dir" "$ROOT" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "${1:-}" = "--list" ]; then
        for entry in "${ROOT_SPECS[@]}"; do cut -d' ' -f1-3 <<<"$entry"; done
        exit 0
    fi
    names=("$@")
    [ ${#names[@]} -gt 0 ] || read -r -a names <<<"$(list_roots | tr '\n' ' ')"
    make_roots "${names[@]}"
fi
