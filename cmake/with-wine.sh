#!/usr/bin/env bash
# Runs a command with a fresh, booted Wine prefix, for the Windows build's tests:
#   cmake/with-wine.sh cmake --workflow --preset windows
#   WINEARCH=win64 cmake/with-wine.sh cmake --workflow --preset windows64
# The prefix is a 32-bit one unless WINEARCH says otherwise; a 64-bit one runs both programs.
# One persistent wineserver, started before the tests, keeps each test from waiting for
# Wine's background processes, which would also hold CTest's pipes open.
set -euo pipefail

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/scramble-wine.XXXXXX")
# No debugger (its crash dumps would land in the tests' output), no offers to install .NET or
# a browser engine, and an English locale, whose ANSI code page (1252) lacks Japanese.
WINEARCH=${WINEARCH:-win32}
export WINEPREFIX WINEARCH WINEDEBUG=-all WINEDLLOVERRIDES='winedbg.exe=d;mscoree=d;mshtml=d'
export LC_ALL=C.UTF-8
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1
"$@"
