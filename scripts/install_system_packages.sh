#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing (make among them,
# so that a machine with bash alone can start). Runs as root, or through sudo otherwise.
#   --fuzz   also clang and libFuzzer, for fuzz/run_fuzzers.sh
set -euo pipefail

packages=(cmake g++ make libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev openssl npm ca-certificates gzip)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    # npm may come from elsewhere (a node install outside Debian's packages)
    if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then
      continue
    fi
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing missing packages: ${missing[*]}"
# as root directly, otherwise through sudo
run=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "installing needs root or sudo: run this as root, or install sudo" >&2
    exit 1
  fi
  run=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
${run[@]+"${run[@]}"} apt-get update -qq
${run[@]+"${run[@]}"} apt-get install -y -qq --no-install-recommends "${missing[@]}"
