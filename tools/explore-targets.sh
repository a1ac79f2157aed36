#!/usr/bin/env bash
# Measures vexa-explore against its targets on generated phases: per pattern,
# the phases proven optimal, the phases whose production schedule is more
# than 10 % above the best bound and the median improvement on those; then
# the large phases (1472 tiles, 2000 transfers) with time, improvement, gap.
#
#   tools/explore-targets.sh [BUILD] [SECONDS] [JOBS]     (defaults: build 10 16)
#   EXPLORE_LARGE=0 skips the large phases; EXPLORE_SEEDS="1 2 3" the seeds;
#   EXPLORE_PATTERNS the small and medium patterns; EXPLORE_EVALUATIONS=N
#   replaces SECONDS by a deterministic evaluation count; EXPLORE_OUT=DIR keeps
#   the snapshots and JSON records there.
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
jobs=${3:-16}
seeds=${EXPLORE_SEEDS:-1 2 3}
patterns=${EXPLORE_PATTERNS:-hazards repeat pairable multicast point-to-point}
large=${EXPLORE_LARGE:-1}
large_patterns=${EXPLORE_LARGE_PATTERNS:-mixed hazards multicast}
gen=$build/src/generator/vexa-snapshot-gen
explore=$build/src/explore/vexa-explore
if [[ -n ${EXPLORE_OUT:-} ]]; then
  work=$EXPLORE_OUT
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
if [[ -n ${EXPLORE_EVALUATIONS:-} ]]; then
  limit=(--evaluations "$EXPLORE_EVALUATIONS")
else
  limit=(--seconds "$seconds")
fi

run() {  # NAME GENERATOR-OPTIONS...
  local name=$1; shift
  "$gen" "$@" -o "$work/$name.json"
  "$explore" "$work/$name.json" "${limit[@]}" --jobs "$jobs" --json "$work/$name.jsonl" >/dev/null
}

for pattern in $patterns; do
  for seed in $seeds; do
    run "small-$pattern-$seed" --pattern "$pattern" --seed "$seed" --tiles 16 --transfers 32 --phases 4
    run "medium-$pattern-$seed" --pattern "$pattern" --seed "$seed" --tiles 64 --transfers 128 --phases 2
  done
done
if [[ $large == 1 ]]; then
  for pattern in $large_patterns; do
    start=$(date +%s.%N)
    run "large-$pattern" --pattern "$pattern" --seed 1 --tiles 1472 --transfers 2000 --phases 1
    end=$(date +%s.%N)
    echo "$end - $start" | bc >"$work/large-$pattern.seconds"
  done
fi

python3 - "$work" "$patterns" "$large_patterns" "$large" <<'PY'
import json, pathlib, statistics, sys
work, patterns, large_patterns, large = pathlib.Path(sys.argv[1]), sys.argv[2].split(), sys.argv[3].split(), sys.argv[4] == "1"

def records(glob):
    out = []
    for path in sorted(work.glob(glob)):
        out += [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    return out

def above(r):  # production more than 10 % above the best bound
    return r["production_horizon_cycles"] > 1.1 * r["lower_bound_cycles"]

rows, everything = [], []
for p in patterns:
    rs = records(f"[sm]*-{p}-*.jsonl")
    everything += rs
    rows.append((p, rs))
rows.append(("all", everything))
print(f"{'pattern':<16}{'phases':>7}{'optimal':>9}{'>10%':>6}{'median impr %':>15}{'median gap %':>14}")
for name, rs in rows:
    hot = [r for r in rs if above(r)]
    med = statistics.median(r["improvement_percent"] for r in hot) if hot else 0.0
    gap = statistics.median(r["optimality_gap_percent"] for r in hot) if hot else 0.0
    opt = sum(r["proven_optimal"] for r in rs)
    print(f"{name:<16}{len(rs):>7}{opt:>9}{len(hot):>6}{med:>15.1f}{gap:>14.1f}")
bad = [r for r in everything + records("large-*.jsonl")
       if r["lower_bound_cycles"] > min(r["production_horizon_cycles"], r["best_horizon_cycles"])]
print(f"bounds above a horizon: {len(bad)}")
if large:
    print(f"\n{'large phase':<16}{'seconds':>9}{'production':>12}{'best':>9}{'bound':>9}{'kind':>13}{'impr %':>8}{'gap %':>8}")
    for p in large_patterns:
        for r in records(f"large-{p}.jsonl"):
            s = float((work / f"large-{p}.seconds").read_text())
            print(f"{p:<16}{s:>9.1f}{r['production_horizon_cycles']:>12}{r['best_horizon_cycles']:>9}"
                  f"{r['lower_bound_cycles']:>9}{r['lower_bound_kind']:>13}{r['improvement_percent']:>8.2f}"
                  f"{r['optimality_gap_percent']:>8.2f}")
PY
