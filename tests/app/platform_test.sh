#!/usr/bin/env bash
# qz7731r-tool on the desktops people run, with a real X server (Xvfb) and a
# real Wayland compositor (weston, headless) side by side: the program, as
# app/main.cpp builds it, is started with platform_probe loaded, which opens
# the trend window too and says which platform both came up on.
#   platform_test.sh TOOL PROBE
set -uo pipefail
tool=$1 probe=$2
fail() { echo "FAIL: $*"; exit 1; }
for prog in Xvfb weston; do
  command -v "$prog" >/dev/null || fail "$prog is not installed (scripts/deps installs it)"
done

work=$(mktemp -d)
xvfb= weston=
cleanup() {
  for pid in $xvfb $weston; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A sanitizer's runtime must come first among the libraries loaded. What
# the desktop's own libraries keep until the end is theirs, not the
# program's: D-Bus's and libwayland-client's leaks are let pass, and Mesa's
# EGL driver, whose leak cannot be named once it is unloaded, stays out (the
# window draws into shared memory either way).
preload=$probe
sanitized=()
runtime=$(ldd "$tool" | sed -n 's/^\s*libasan\.so[^ ]* => \([^ ]*\).*/\1/p')
if [ -n "$runtime" ]; then
  preload="$runtime $probe"
  printf 'leak:libdbus-1.so\nleak:libwayland-client.so\n' > "$work/leaks"
  sanitized=(LSAN_OPTIONS="suppressions=$work/leaks" QT_WAYLAND_CLIENT_BUFFER_INTEGRATION=none)
fi

# A copy in a folder of its own: its settings stay in that folder.
mkdir -p "$work/program" "$work/runtime"
chmod 700 "$work/runtime"
cp "$tool" "$work/program/"
tool=$work/program/$(basename "$tool")

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
XDG_RUNTIME_DIR=$work/runtime weston --backend=headless-backend.so --socket=wayland-qz \
  --shell=desktop-shell.so --idle-time=0 --width=1280 --height=800 > "$work/weston.log" 2>&1 &
weston=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && [ -S "$work/runtime/wayland-qz" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
[ -S "$work/runtime/wayland-qz" ] || fail "weston did not start: $(cat "$work/weston.log")"
display=:$(cat "$work/display")

status=0
# A Wayland session as KDE's and others' set it up (Qt then picks Wayland by itself).
session="XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE"
# what | environment | the platform it must come up on
cases=(
  "X display and Wayland both offered|$session DISPLAY=$display WAYLAND_DISPLAY=wayland-qz|xcb"
  "Wayland alone|$session WAYLAND_DISPLAY=wayland-qz|wayland"
  "the user's own choice of Wayland|$session DISPLAY=$display WAYLAND_DISPLAY=wayland-qz QT_QPA_PLATFORM=wayland|wayland"
  "the user's own choice of offscreen|$session DISPLAY=$display WAYLAND_DISPLAY=wayland-qz QT_QPA_PLATFORM=offscreen|offscreen"
  "an X session|XDG_SESSION_TYPE=x11 DISPLAY=$display|xcb"
  "a stale X display beside Wayland|$session DISPLAY=:99999 WAYLAND_DISPLAY=wayland-qz|wayland"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what environment expected <<<"$c"
  # shellcheck disable=SC2086
  # The probe is loaded into the program alone, not into timeout.
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE \
          -u XDG_CURRENT_DESKTOP -u XDG_SESSION_DESKTOP \
          XDG_RUNTIME_DIR="$work/runtime" $environment \
          timeout 60 env "${sanitized[@]}" LD_PRELOAD="$preload" "$tool" 2> "$work/err")
  rc=$?
  if [ $rc -eq 0 ] && [ "$out" = "platform $expected, main window shown, trend shown" ]; then
    echo "ok: $what: $out"
  else
    echo "FAIL: $what ($environment): exit $rc, '$out', expected platform $expected"
    cat "$work/err"
    status=1
  fi
done
exit $status
