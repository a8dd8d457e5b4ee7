#!/usr/bin/env bash
# The desktop entry, the AppStream metadata and the manual page are valid.
set -euo pipefail
src=${TROVIX_SOURCE_DIR:?}
desktop-file-validate "$src/data/trovix.desktop"
appstreamcli validate --no-net --pedantic "$src/data/trovix.metainfo.xml"
# groff reports every markup problem as a warning on stderr.
warnings=$(groff -man -ww -z "$src/data/trovix.1" 2>&1)
if [ -n "$warnings" ]; then
  echo "manual page warnings: $warnings" >&2
  exit 1
fi
grep -q '^Exec=trovix$' "$src/data/trovix.desktop"
