#!/usr/bin/env bash
# Regenerates the gob fixtures beside this script with the Go peer tests/peers/gob_writer
# (Debian golang-go, offline). Each NAME.bin is `gob_writer -mode NAME`. Map keys come out in
# random order, so the fixtures keep at most one key per map and are committed, not rebuilt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GOCACHE=$work/cache GOPATH=$work/path HOME=$work GOTOOLCHAIN=local GOPROXY=off GOFLAGS=
(cd "$here/../../peers/gob_writer" && go build -o "$work/gob_writer" .)
for mode in basic all-kinds unknown deep broken \
    mismatch-host mismatch-ts mismatch-text mismatch-database mismatch-plan mismatch-truncated \
    mismatch-internal mismatch-rules mismatch-explain mismatch-code \
    overflow-ts overflow-warnings fits-ts; do
  "$work/gob_writer" -mode "$mode" -out "$here/$mode.bin"
done
