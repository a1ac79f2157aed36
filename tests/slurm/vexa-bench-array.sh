#!/bin/sh
#SBATCH --job-name=vexa-bench
#SBATCH --array=1-3
#SBATCH --output=shard-%a.log
# Task K of --array=1-N runs shard K of N of corpus/ (relative to the folder
# sbatch was run from, which every node sees); merge the shard files after.
vexa-bench run corpus/ --shard ${SLURM_ARRAY_TASK_ID}/${SLURM_ARRAY_TASK_COUNT} -o shard-${SLURM_ARRAY_TASK_ID}.jsonl
