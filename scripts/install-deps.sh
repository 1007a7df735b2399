#!/usr/bin/env bash
# Installs what Brennix needs to build, test and benchmark, from Debian packages.
# Installs only what is missing, so it is safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liblua5.4-dev nlohmann-json3-dev zlib1g-dev libssl-dev
  libmodbus-dev libgeos-dev
  binutils locales
  iproute2 util-linux
)
# --fuzz: also clang, whose libFuzzer runs the fuzz targets (scripts/fuzz.sh).
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so the tests can prove that numbers are read
# and written independently of the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "install-deps: generating the de_DE.UTF-8 locale for the tests"
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
