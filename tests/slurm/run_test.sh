#!/usr/bin/env bash
# `make test-slurm`: runs the README's Slurm job-array recipe on a one-node
# cluster of localhost and the README's Kubernetes command for every index,
# merges each set of shards and checks it equals one unsharded run. munged,
# slurmctld and slurmd are this script's own processes, every file they use is
# in one scratch folder, and they are stopped by their pids on any exit.
# Every wait has a time limit.
set -euo pipefail

build=build
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR]" >&2; exit 2 ;;
  esac
done
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
job_script=tests/slurm/vexa-bench-array.sh
manifest=tests/kubernetes/vexa-bench-job.yaml

fail() { echo "test-slurm: $*" >&2; exit 1; }
say() { echo "test-slurm: $*"; }

for program in munged slurmctld slurmd sbatch sinfo squeue scancel; do
  command -v "$program" > /dev/null || fail "$program not found: install slurm-wlm and munge"
done
[[ -x "$build/src/bench/vexa-bench" ]] || fail "no $build/src/bench/vexa-bench: build first"

scratch=$(mktemp -d)
pids=()
declare -A daemon_of
job_id=
stop_cluster() {
  local status=$?
  if [[ -n "$job_id" ]]; then
    timeout 10 scancel "$job_id" 2> /dev/null || true
  fi
  # Reverse order of start: slurmd, slurmctld, munged.
  local i pid
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    pid=${pids[i]}
    kill "$pid" 2> /dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2> /dev/null; then
      echo "test-slurm: pid $pid did not stop in 5 s: killed" >&2
      kill -KILL "$pid" 2> /dev/null || true
    fi
    wait "$pid" 2> /dev/null || true
  done
  if [[ $status -ne 0 ]]; then
    for log in "$scratch"/*.log; do
      [[ -s "$log" ]] || continue
      echo "--- last lines of $(basename "$log")" >&2
      tail -n 15 "$log" >&2
    done
  fi
  rm -rf "$scratch"
  exit $status
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1; shift
  local deadline=$(( SECONDS + seconds ))
  until "$@"; do
    (( SECONDS < deadline )) || return 1
    sleep 0.2
  done
}

# The recipes as README.md shows them, which must be the repository's files:
# the text run below is the README's.
for file in "$job_script" "$manifest"; do
  python3 "$repo/tests/slurm/readme_block.py" "$repo/README.md" "$file" \
    > "$scratch/readme-$(basename "$file")" || fail "README.md does not show $file"
  diff -u "$repo/$file" "$scratch/readme-$(basename "$file")" >&2 ||
    fail "README.md's block differs from $file"
done

# The corpus: snapshots of mixed sizes, the same paths for every run.
export PATH="$build/src/bench:$PATH"
work=$scratch/work
mkdir -p "$work/corpus"
generator=$build/src/generator/vexa-snapshot-gen
gen() { "$generator" --seed "$1" --tiles "$2" --phases "$3" --transfers "$4" -o "$work/corpus/$5.json"; }
gen 1 16 2 8 tiny
gen 2 64 3 32 small
gen 3 128 4 64 medium
gen 4 256 3 128 large
gen 5 32 2 16 small-2
gen 6 8 1 4 tiny-2
say "corpus: $(ls "$work/corpus" | wc -l) snapshots, $(du -sk "$work/corpus" | cut -f1) KiB"

(cd "$work" && timeout 120 vexa-bench run corpus/ --quiet -o "$scratch/whole.jsonl") ||
  fail "the unsharded run failed"

# Kubernetes: the manifest's command, run for every index in a copy of the
# shared volume.
checked_text=$(python3 "$repo/tests/slurm/check_manifest.py" "$scratch/readme-$(basename "$manifest")") ||
  fail "$manifest does not hold the recipe"
mapfile -t checked <<< "$checked_text"
completions=${checked[0]}
volume=$scratch/volume
mkdir -p "$volume"
cp -r "$work/corpus" "$volume/"
for (( index = 0; index < completions; index++ )); do
  (cd "$volume" && JOB_COMPLETION_INDEX=$index timeout 120 sh -c "${checked[1]}") ||
    fail "$manifest's command failed for JOB_COMPLETION_INDEX=$index"
done
vexa-bench merge "$volume"/results/shard-*.jsonl -o "$scratch/kubernetes.jsonl" ||
  fail "merging the Kubernetes shards failed"
python3 "$repo/tests/slurm/same_results.py" "$scratch/kubernetes.jsonl" "$scratch/whole.jsonl" ||
  fail "the merged Kubernetes shards differ from the unsharded run"
say "Kubernetes command: $completions shards merged equal the unsharded run"

# The cluster. Ports free now; another process may still take them before the
# daemons bind, which then fails with the daemon's log.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
host=$(hostname -s)
mkdir -p "$scratch/state" "$scratch/spool"
sed -e "s|@DIR@|$scratch|g" -e "s|@HOST@|$host|g" \
    -e "s|@CTLD_PORT@|$ctld_port|g" -e "s|@SLURMD_PORT@|$slurmd_port|g" \
    "$repo/tests/slurm/slurm.conf.in" > "$scratch/slurm.conf"
export SLURM_CONF=$scratch/slurm.conf

dd if=/dev/urandom of="$scratch/munge.key" bs=1024 count=1 status=none
chmod 400 "$scratch/munge.key"
munged --foreground --key-file="$scratch/munge.key" --socket="$scratch/munge.socket" \
  --pid-file="$scratch/munged.pid" --log-file="$scratch/munge.log" \
  --seed-file="$scratch/seed" --force > "$scratch/munged.out.log" 2>&1 &
pids+=($!); daemon_of[$!]=munged
wait_for 10 test -S "$scratch/munge.socket" ||
  fail "munged did not open $scratch/munge.socket in 10 s"

slurmctld -D -c > "$scratch/slurmctld.out.log" 2>&1 &
pids+=($!); daemon_of[$!]=slurmctld
slurmd -D -N "$host" > "$scratch/slurmd.out.log" 2>&1 &
pids+=($!); daemon_of[$!]=slurmd
say "munged, slurmctld, slurmd: pids ${pids[*]}; ports $ctld_port, $slurmd_port"

node_idle() {
  local pid
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2> /dev/null || fail "${daemon_of[$pid]} (pid $pid) exited: see its log below"
  done
  [[ "$(timeout 5 sinfo -h -n "$host" -o %t 2> /dev/null)" == idle ]]
}
wait_for 30 node_idle || fail "node $host not idle in 30 s: $(timeout 5 sinfo -h -o '%n %t' 2>&1)"
say "node $host idle"

readme_job=$scratch/readme-$(basename "$job_script")
job_id=$(cd "$work" && timeout 10 sbatch --parsable "$readme_job") ||
  fail "sbatch refused the README's job script"
say "job $job_id submitted"
job_finished() { [[ -z "$(timeout 5 squeue -h -j "$job_id" 2>&1)" ]]; }
wait_for 120 job_finished || fail "job $job_id not finished in 120 s"
# Without accounting the controller still remembers finished jobs for a while.
states=$(timeout 10 scontrol -o show job "$job_id" |
  sed -E 's/.*ArrayTaskId=([0-9]+) .*JobState=([A-Z_]+) .*ExitCode=([0-9:]+) .*/\1 \2 \3/' | sort -n)
[[ "$states" == $'1 COMPLETED 0:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0' ]] ||
  fail "job $job_id's tasks (id, state, exit code): $(echo $states)$(tail -n 5 "$work"/shard-*.log 2>&1)"
job_id=
say "phase records per shard: $(for k in 1 2 3; do grep -c '"record":"phase"' "$work/shard-$k.jsonl" || true; done | paste -sd' ')"
vexa-bench merge "$work"/shard-*.jsonl -o "$scratch/slurm.jsonl" ||
  fail "merging the Slurm shards failed"
python3 "$repo/tests/slurm/same_results.py" "$scratch/slurm.jsonl" "$scratch/whole.jsonl" ||
  fail "the merged Slurm shards differ from the unsharded run"
say "Slurm job array: 3 shards merged equal the unsharded run"
