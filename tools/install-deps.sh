#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those that are missing,
# so that a second run does no package work at all.
set -euo pipefail
packages=(cmake ninja-build g++ make libfmt-dev rapidjson-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev libgecode-dev time valgrind
          python3 python3-scipy python3-numpy python3-matplotlib python3-jsonschema
          "$@")
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
