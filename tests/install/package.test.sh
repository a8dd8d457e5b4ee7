#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, starts the installed
# program under Xvfb, checks its window, and removes the package again.
set -euo pipefail
build=${TROVIX_BUILD_DIR:?}

if [ "$(id -u)" -ne 0 ]; then
  echo "installing a package needs root; skipped" >&2
  exit 77
fi
if dpkg-query -W -f='${Status}' trovix 2>/dev/null | grep -q 'install ok installed'; then
  echo "a trovix package is already installed here; not touching it" >&2
  exit 77
fi

work=$(mktemp -d)
xvfb_pid=
trovix_pid=
cleanup() {
  [ -n "$trovix_pid" ] && kill "$trovix_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' trovix 2>/dev/null | grep -q 'install ok installed'; then
    apt-get remove -y -qq trovix >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/trovix_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsdl2 libgtk-3 fonts-dejavu-core; do
  case "$depends" in *"$needed"*) ;; *) echo "Depends lacks $needed: $depends" >&2; exit 1 ;; esac
done

apt-get install -y -qq "$deb" >/dev/null
for installed in /usr/bin/trovix /usr/share/applications/trovix.desktop \
                 /usr/share/metainfo/org.trovix.trovix.metainfo.xml; do
  [ -e "$installed" ] || { echo "missing after install: $installed" >&2; exit 1; }
done
desktop-file-validate /usr/share/applications/trovix.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.trovix.trovix.metainfo.xml >/dev/null
man -w trovix >/dev/null

# The installed program opens its window.
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
mkdir -p "$work/home"
env -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$work/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
  /usr/bin/trovix >"$work/out.log" 2>&1 &
trovix_pid=$!
window=
for _ in $(seq 200); do
  window=$(DISPLAY=$display xdotool search --name '^Trovix Mk 3!$' 2>/dev/null | head -n 1 || true)
  if [ -n "$window" ] && DISPLAY=$display xwininfo -id "$window" | grep -q IsViewable; then break; fi
  window=
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "the installed program showed no window" >&2
  cat "$work/out.log" >&2
  exit 1
fi
kill "$trovix_pid"; wait "$trovix_pid" 2>/dev/null || true; trovix_pid=

apt-get remove -y -qq trovix >/dev/null
[ ! -e /usr/bin/trovix ] || { echo "/usr/bin/trovix left after removal" >&2; exit 1; }
