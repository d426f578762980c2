# Sourced by the CI and test scripts. `timed NAME COMMAND...` runs a step and
# writes its time, as a "name<TAB>seconds" line, to the file named by
# DESKWAVE_STAGE_TIMES when it is set (CI prints them at the end), a failed
# step's too. A step runs without errexit (bash ignores it inside `||`), so
# each step must return its own failure; `timed` returns it.
timed() {
  local name=$1
  shift
  local started=$SECONDS status=0
  "$@" || status=$?
  local took=$((SECONDS - started))
  local outcome=""
  [ "$status" -eq 0 ] || outcome=" (failed)"
  echo "== $name took $took s$outcome"
  if [ -n "${DESKWAVE_STAGE_TIMES:-}" ]; then printf '%s\t%d\n' "$name$outcome" "$took" >>"$DESKWAVE_STAGE_TIMES"; fi
  return "$status"
}
