#!/usr/bin/env python3
"""Checks the Kubernetes recipe as far as can be without a cluster.

The manifest must parse, hold an Indexed Job whose pods run vexa-bench through
a shell (for the index arithmetic) from a volume that a PersistentVolumeClaim
of the same file provides, and name its completions as the shard count. Prints
the completions and then the shell command, for the caller to run each index
locally. Status 1 with the reason otherwise.
"""
import sys

import yaml


def fail(reason):
    print(f"{sys.argv[1]}: {reason}", file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        documents = [d for d in yaml.safe_load_all(f) if d is not None]
    jobs = [d for d in documents if d.get("kind") == "Job"]
    claims = {d["metadata"]["name"] for d in documents
              if d.get("kind") == "PersistentVolumeClaim"}
    if len(jobs) != 1:
        fail(f"{len(jobs)} Jobs, expected one")
    job = jobs[0]["spec"]
    if job.get("completionMode") != "Indexed":
        fail(f"completionMode is {job.get('completionMode')!r}, not 'Indexed'")
    completions = job.get("completions")
    if not isinstance(completions, int) or completions < 1:
        fail(f"completions is {completions!r}")
    pod = job["template"]["spec"]
    if len(pod.get("containers", [])) != 1:
        fail("expected one container")
    container = pod["containers"][0]
    if not container.get("image"):
        fail("the container names no image")
    command = container.get("command", [])
    if len(command) != 3 or command[:2] != ["sh", "-c"]:
        fail(f"the command is {command!r}, not sh -c SCRIPT")
    script = command[2]
    shard = f"--shard $((JOB_COMPLETION_INDEX + 1))/{completions}"
    if "vexa-bench run" not in script or shard not in script:
        fail(f"the command does not run vexa-bench run ... {shard}")
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    mounts = container.get("volumeMounts", [])
    shared = [m for m in mounts
              if volumes.get(m["name"], {}).get("persistentVolumeClaim", {}).get("claimName")
              in claims]
    if not shared:
        fail("no volume of a PersistentVolumeClaim of this file is mounted")
    if container.get("workingDir") != shared[0]["mountPath"]:
        fail("the command does not run in the shared volume (workingDir)")
    print(completions)
    print(script)


if __name__ == "__main__":
    main()
