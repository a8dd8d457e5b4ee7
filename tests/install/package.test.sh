#!/usr/bin/env bash
# The Debian package, made the Debian way and used as a user would:
#  - dpkg-buildpackage builds it twice, from copies of the sources in two
#    different folders, and the two sets of .deb files are the same byte for
#    byte (diffoscope shows how they differ when they do not);
#  - lintian finds no error and no warning in the source package or the .debs,
#    and the README names every pedantic or informational tag that stays;
#  - apt installs the .deb, the desktop entry's Exec line starts the installed
#    program, whose window opens and closes with exit status 0;
#  - apt purges it and no file of it is left.
# Installing a package needs root; as another user the test is skipped.
set -euo pipefail
src=${TROVIX_SOURCE_DIR:?}

if [ "$(id -u)" -ne 0 ]; then
  echo "installing a package needs root; skipped" >&2
  exit 77
fi
installed() { dpkg-query -W -f='${Status}' trovix 2>/dev/null | grep -q 'install ok installed'; }
if installed; then
  echo "a trovix package is already installed here; not touching it" >&2
  exit 77
fi

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

work=$(mktemp -d)
cleanup() {
  if installed; then apt-get purge -y -qq trovix >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# copy_sources DEST: the source tree as the repository holds it, with the
# working tree's changes but without build folders or ignored files.
copy_sources() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$1" -xf -
  else
    tar -C "$src" --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . | tar -C "$1" -xf -
  fi
}

# build DIR ARGS...: dpkg-buildpackage in DIR, without tests (the suite runs
# them), its log kept beside.
build() {
  local dir=$1; shift
  log "dpkg-buildpackage -us -uc $* in $dir"
  if ! (cd "$dir" && env -u SOURCE_DATE_EPOCH DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc "$@") >"$dir.log" 2>&1; then
    tail -n 40 "$dir.log" >&2
    fail "dpkg-buildpackage $* failed in $dir"
  fi
}

# Two folders of different names and depths.
one=$work/one/trovix
two=$work/two/elsewhere/sources-of-trovix
copy_sources "$one"
copy_sources "$two"
build "$one"       # source and binary packages
build "$two" -b    # binary packages alone

# Reproducible: the same .deb files, byte for byte.
debs_one=$(cd "$work/one" && ls -- *.deb)
debs_two=$(cd "$work/two/elsewhere" && ls -- *.deb)
[ "$debs_one" = "$debs_two" ] || fail "the builds made different packages: [$debs_one] and [$debs_two]"
case "$debs_one" in *trovix_*.deb*) ;; *) fail "no trovix .deb among: $debs_one" ;; esac
for deb in $debs_one; do
  if ! cmp -s "$work/one/$deb" "$work/two/elsewhere/$deb"; then
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$work/one/$deb" "$work/two/elsewhere/$deb" >&2 || true
    fi
    fail "$deb differs between the builds in $one and $two"
  fi
done
log "reproducible: $(echo $debs_one)"

# lintian: no error and no warning in the source package and the .debs.
changes=$(ls "$work"/one/trovix_*.changes)
grep -q '\.dsc$' <(sed -n '/^Files:/,$p' "$changes") || fail "the first build made no source package"
if ! lintian --fail-on error,warning --display-info --pedantic "$changes" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
# A pedantic or informational tag that stays is named in the README, with why.
for tag in $(sed -n 's/^[IP]: [^:]*: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u); do
  grep -q -- "$tag" "$src/README.md" || fail "lintian's $tag is neither mended nor named in the README"
done
  fail "lintian reports an error or a warning"
fi
cat "$work/lintian.log" >&2

# Its dependencies are the libraries it links and what it loads at run time;
# nothing that building needs.
deb=$(ls "$work"/one/trovix_*_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsdl2 libgtk-3 fonts-dejavu-core libgl1 libegl1; do
  case "$depends" in *"$needed"*) ;; *) fail "Depends lacks $needed: $depends" ;; esac
done
case "$depends" in *-dev*|*debhelper*|*cmake*) fail "Depends holds a build dependency: $depends" ;; esac
dpkg-deb -c "$deb" | grep -q '/tests/' && fail "the package ships tests: $(dpkg-deb -c "$deb" | grep '/tests/' | head -n 3)"

# Install, start from the desktop entry, close.
apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt could not install $deb"; }
for file in /usr/bin/trovix /usr/share/applications/trovix.desktop \
            /usr/share/metainfo/org.trovix.trovix.metainfo.xml \
            /usr/share/icons/hicolor/scalable/apps/trovix.svg \
            /usr/share/man/man1/trovix.1.gz /usr/share/doc/trovix/copyright; do
  [ -e "$file" ] || fail "missing after install: $file"
done
ls /usr/share/doc/trovix/README.md* >/dev/null 2>&1 || fail "the README is not in /usr/share/doc/trovix"
desktop-file-validate /usr/share/applications/trovix.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.trovix.trovix.metainfo.xml >/dev/null
[ "$(man -w trovix)" = /usr/share/man/man1/trovix.1.gz ] || fail "man finds $(man -w trovix)"
"$src/debian/tests/start-and-close"

# Purge: nothing of the package is left.
dpkg-query -L trovix >"$work/files"
apt-get purge -y -qq trovix >/dev/null 2>&1
status=$(dpkg-query -W -f='${Status}' trovix 2>/dev/null || true)
case "$status" in ""|*not-installed) ;; *) fail "trovix is still known to dpkg after the purge: $status" ;; esac
left=$(while read -r path; do
         if [ -e "$path" ] && [ ! -d "$path" ]; then echo "$path"; fi
       done <"$work/files")
[ -z "$left" ] || fail "files left after the purge: $left"
[ ! -e /usr/share/doc/trovix ] || fail "/usr/share/doc/trovix left after the purge"
log "installed, started from the desktop entry, closed and purged"
