#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent and quiet
# when everything is already present. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl
  libmongoc-dev libbson-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libpugixml-dev libre2-dev
  # libgoogle-perftools4 holds libtcmalloc.so.4, which the heap-profile tests preload;
  # google-perftools holds google-pprof, which reads the profiles.
  libgoogle-perftools-dev libgoogle-perftools4 google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-bson microsocks golang-go
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
