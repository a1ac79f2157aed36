#!/usr/bin/env bash
# Runs every built fuzz target in DIR: first once over its kept regression
# inputs, then for SECONDS on a scratch copy of its seed corpus (the kept
# corpus is not changed). A crash or a failed check fails the run and leaves
# the input that caused it in the scratch folder, whose path is printed.
# Usage: fuzz/smoke.sh DIR [SECONDS]
set -euo pipefail
dir=${1:?usage: fuzz/smoke.sh DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d -t vexa-fuzz-XXXXXX)
status=0
ran=0
for bin in "$dir"/fuzz_*; do
  [[ -x "$bin" && -f "$bin" ]] || continue
  name=$(basename "$bin")
  ran=$((ran + 1))
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name-")
  [[ -f "$here/dict/$name.dict" ]] && options+=(-dict="$here/dict/$name.dict")
  if [[ -d "$here/regressions/$name" ]] && compgen -G "$here/regressions/$name/*" >/dev/null; then
    echo "== $name: regressions"
    "$bin" "$here/regressions/$name"/* || { echo "$name fails a regression input"; status=1; }
  fi
  echo "== $name: ${seconds}s"
  mkdir -p "$scratch/$name"
  cp -r "$here/corpus/$name/." "$scratch/$name/" 2>/dev/null || true
  "$bin" "${options[@]}" "$scratch/$name" || { echo "$name failed; inputs in $scratch"; status=1; }
done
if [[ $ran -eq 0 ]]; then
  echo "no fuzz targets in $dir"
  exit 1
fi
[[ $status -eq 0 ]] && rm -rf "$scratch"
exit $status
