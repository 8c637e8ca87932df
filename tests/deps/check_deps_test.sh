#!/usr/bin/env bash
# scripts/check-deps against this build's CMakeCache: it passes with the list
# of scripts/deps, and fails, naming the file and its package, when one
# needed package is left out of the list. Exit 77: skipped (no dpkg).
set -uo pipefail
root=$1 cache=$2
command -v dpkg-query >/dev/null || { echo "no dpkg here"; exit 77; }
check=$root/scripts/check-deps
all=$("$root/scripts/deps" --list | tr '\n' ' ')

"$check" "$cache" || { echo "FAIL: the check refuses the list of scripts/deps"; exit 1; }

# package left out | what the check must name; a cross build (arm64) loads
# the -dev packages of its own architecture and needs qemu and the cross tools.
arch=
grep -q '^CMAKE_TOOLCHAIN_FILE:FILEPATH=.*aarch64' "$cache" && arch=:arm64
cases=(
  "libqt6opengl6-dev$arch|Qt6OpenGLConfig.cmake belongs to libqt6opengl6-dev$arch"
  "libmodbus-dev$arch|libmodbus.pc belongs to libmodbus-dev$arch"
  "xvfb|/usr/bin/Xvfb belongs to xvfb"
  "mbpoll|/usr/bin/mbpoll belongs to mbpoll"
  "qt6-translations-l10n|qtbase_zh_CN.qm belongs to qt6-translations-l10n"
)
if [ -n "$arch" ]; then
  cases+=("qemu-user-binfmt|aarch64-binfmt-P belongs to qemu-user-binfmt"
          "crossbuild-essential-arm64|/usr/bin/aarch64-linux-gnu-g++ belongs to g++-aarch64-linux-gnu")
fi
# The bench's own programs count where they are installed.
command -v valgrind >/dev/null && cases+=("valgrind|/usr/bin/valgrind belongs to valgrind")
status=0
for c in "${cases[@]}"; do
  left=${c%%|*} expected=${c#*|}
  fewer=$(printf '%s\n' $all | grep -vx "$left" | tr '\n' ' ')
  out=$("$check" --packages "$fewer" "$cache" 2>&1)
  rc=$?
  if [ $rc -ne 1 ] || ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: without $left the check gave exit $rc and said:"
    echo "$out"
    status=1
  else
    echo "ok: without $left: $(grep -F "$expected" <<<"$out" | head -1)"
  fi
done
exit $status
