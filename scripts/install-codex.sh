#!/usr/bin/env bash
# Installs the pinned Codex CLI (its native Linux binary, from the npm
# platform package) into a cache folder for the whole-system tests, and prints
# the binary's path. Nothing is installed when that version is already there.
#
#   scripts/install-codex.sh            # install if needed, print the path
#   scripts/install-codex.sh --path     # only print where it goes
#
# The binary is run directly: the wrapper package's launcher (codex.js, which
# only finds and starts this binary) is not needed.
set -euo pipefail

codex_version=0.171.0
package="@openai/codex-linux-x64"
prefix="${XDG_CACHE_HOME:-$HOME/.cache}/deskwave/codex/$codex_version"
binary="$prefix/node_modules/$package/vendor/x86_64-unknown-linux-musl/bin/codex"

if [ "${1:-}" = "--path" ]; then
  echo "$binary"
  exit 0
fi

if [ ! -x "$binary" ] || [ "$("$binary" --version 2>/dev/null | cut -d' ' -f2)" != "$codex_version" ]; then
  command -v npm >/dev/null || { echo "install-codex: npm is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --ignore-scripts --no-audit --no-fund --loglevel=error \
    "$package@npm:@openai/codex@$codex_version-linux-x64" >&2
  [ -x "$binary" ] || { echo "install-codex: $binary is missing after the install" >&2; exit 1; }
fi
echo "$binary"
