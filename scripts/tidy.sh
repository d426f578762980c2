#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) on the C++ sources that HEAD
# changed since a base revision, with the compile commands of a build folder.
#
#   scripts/tidy.sh BUILD_DIR [BASE_REV]
#
# BUILD_DIR is a configured build folder of this checkout (its
# compile_commands.json is used). BASE_REV defaults to HEAD~1; the files are
# those changed from where HEAD forked from BASE_REV (for a base on HEAD's own
# history, simply BASE_REV..HEAD). Only .cpp files under src, tests, bench,
# fuzz, services and clients are checked; headers are checked through them
# (HeaderFilterRegex). Deleted files are skipped. Any finding fails the run.
# Installs nothing: clang-tidy comes from scripts/install-deps.sh.
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR [BASE_REV]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage

build_dir=$1
base=${2:-HEAD~1}
clang_tidy=${CLANG_TIDY:-clang-tidy}
# Resolved before leaving the caller's folder.
[ -d "$build_dir" ] && build_dir=$(cd "$build_dir" && pwd -P)

cd "$(dirname "$0")/.."
git rev-parse --verify --quiet "$base^{commit}" >/dev/null || {
  echo "tidy: unknown revision $base" >&2
  exit 2
}

# Changed files that still exist at HEAD (--diff-filter=d drops deletions).
changed=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && changed+=("$file")
done < <(git diff -z --name-only --diff-filter=d "$base...HEAD" -- \
  'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' 'services/*.cpp' 'clients/*.cpp')

if [ ${#changed[@]} -eq 0 ]; then
  echo "tidy: no C++ file changed since $base"
  exit 0
fi

command -v "$clang_tidy" >/dev/null || {
  echo "tidy: $clang_tidy not found (scripts/install-deps.sh installs it)" >&2
  exit 2
}
database="$build_dir/compile_commands.json"
[ -f "$database" ] || {
  echo "tidy: no $database; configure the build folder first" >&2
  exit 2
}
# The checkout as the build folder names it: as written or with links resolved.
root=
for candidate in "$(pwd -L)" "$(pwd -P)"; do
  if grep -qF "\"file\": \"$candidate/" "$database"; then
    root=$candidate
    break
  fi
done
[ -n "$root" ] || {
  echo "tidy: $build_dir is not a build folder of $(pwd -P)" >&2
  exit 2
}

# A file the build folder does not compile (the benchmarks or fuzz targets
# when they are switched off) has no compile command: say so and leave it out.
files=()
for file in "${changed[@]}"; do
  if grep -qF "\"file\": \"$root/$file\"" "$database"; then
    files+=("$root/$file")
  else
    echo "tidy: skipped $file: not compiled in $build_dir"
  fi
done
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: none of the ${#changed[@]} changed C++ file(s) is compiled in $build_dir"
  exit 0
fi

jobs=$(nproc 2>/dev/null || echo 2)
echo "tidy: checking ${#files[@]} file(s) changed since $base with $jobs jobs"
started=$(date +%s%N)
status=0
# Each file's report is printed whole, so that parallel runs do not interleave;
# the compiler's "N warnings generated." counts are left out.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" sh -c '
    out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1); rc=$?
    out=$(printf "%s\n" "$out" | grep -Ev "^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$")
    [ -z "$out" ] || printf "%s\n" "$out"
    exit $rc' "$clang_tidy" "$build_dir" || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

printf 'tidy: checked %d file(s) in %d.%d s\n' "${#files[@]}" $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100))
if [ "$status" -ne 0 ]; then
  echo "tidy: clang-tidy reported findings (see above)" >&2
  exit 1
fi
echo "tidy: no findings"
