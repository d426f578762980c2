#!/usr/bin/env bash
# Installs the pinned playwright-core (the browser automation library, without
# any browser of its own: the tests drive Debian's /usr/bin/chromium) into a
# cache folder for the web app's end-to-end test, and prints its folder.
# Nothing is installed when that version is already there.
#
#   scripts/install-browser-tools.sh            # install if needed, print the path
#   scripts/install-browser-tools.sh --path     # only print where it goes
set -euo pipefail

playwright_core_version=1.64.1
prefix="${XDG_CACHE_HOME:-$HOME/.cache}/deskwave/playwright-core/$playwright_core_version"
package_dir="$prefix/node_modules/playwright-core"

if [ "${1:-}" = "--path" ]; then
  echo "$package_dir"
  exit 0
fi

installed_version() {
  [ -f "$package_dir/package.json" ] || return 0
  node -e 'process.stdout.write(require(process.argv[1]).version)' "$package_dir/package.json" 2>/dev/null || true
}

if [ "$(installed_version)" != "$playwright_core_version" ]; then
  command -v npm >/dev/null || { echo "install-browser-tools: npm is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
  mkdir -p "$prefix"
  # playwright-core never downloads a browser itself; --ignore-scripts keeps it so.
  npm install --prefix "$prefix" --no-save --ignore-scripts --no-audit --no-fund --loglevel=error \
    "playwright-core@$playwright_core_version" >&2
  [ "$(installed_version)" = "$playwright_core_version" ] ||
    { echo "install-browser-tools: $package_dir is missing after the install" >&2; exit 1; }
fi
echo "$package_dir"
