# Sourced by the scripts: runs the long, chatty steps (native builds, CTest) with
# their output in a log, showing a line of progress, or the log when they fail.

# quiet_build LABEL DIR [cmake --build arguments...]: a line at each quarter of
# the build's steps; the end of the log when it fails.
quiet_build() {
  local label="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  local log="$dir/build.log"
  if ! cmake --build "$dir" "$@" 2>&1 | tee "$log" | awk -v label="$label" '
      match($0, /^\[[0-9]+\/[0-9]+\]/) {
        split(substr($0, 2, RLENGTH - 2), n, "/")
        quarter = int(4 * n[1] / n[2])
        if (quarter > shown) { shown = quarter; printf "%s: %d of %d build steps\n", label, n[1], n[2]; fflush() }
      }'; then
    tail -n 60 "$log" >&2
    echo "$label: the build in $dir failed (the end of $log is above)" >&2
    return 1
  fi
}

# quiet_ctest LABEL DIR [ctest arguments...]: CTest's summary when every test
# passes; its whole output when one fails.
quiet_ctest() {
  local label="$1" dir="$2"
  shift 2
  local log="$dir/ctest.log"
  if ! ctest --test-dir "$dir" --output-on-failure "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$label: tests in $dir failed (their output is above, and in $log)" >&2
    return 1
  fi
  grep -E 'tests passed|Total Test time' "$log" | sed "s/^/$label: /"
}
