#!/usr/bin/env bash
# Installs what the project needs to build and test on Debian 12, skipping
# whatever is already present, so a second run costs next to nothing.
#
# Most packages come from the release itself. plog and nlohmann/json 3.12 are
# missing from it; both are header-only and architecture-independent, so they
# are downloaded from a newer suite by an apt run with its own state directory
# (the machine's sources are never touched) and installed with dpkg.
set -euo pipefail

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "install-deps: run as root (or install sudo)" >&2; exit 1; fi
  fi
}
SUDO=$(need_root)

# Packages of this release: name, then a file whose presence proves it installed.
release_pkgs=(
  "g++:/usr/bin/g++"
  "cmake:/usr/bin/cmake"
  "zlib1g-dev:/usr/include/zlib.h"
  "libssl-dev:/usr/include/openssl/sha.h"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libbenchmark-dev:/usr/include/benchmark/benchmark.h"
  "clang-14:/usr/bin/clang++-14"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
)
missing=()
for entry in "${release_pkgs[@]}"; do
  [ -e "${entry#*:}" ] || missing+=("${entry%%:*}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The Debian mirror the machine already uses, read from its apt sources (one-
# line "deb" entries and deb822 "URIs:" fields). There is no fallback: the
# packages come only from where this machine's own apt is pointed.
debian_mirror() {
  local m
  m=$(grep -hoE '^(URIs:|deb)[^#]*https?://[^ ]*/debian/?' \
        /etc/apt/sources.list.d/* /etc/apt/sources.list 2>/dev/null |
      grep -oE 'https?://[^ ]*/debian/?$' | head -n 1 || true)
  if [ -z "$m" ]; then
    echo "install-deps: the apt sources of this machine (/etc/apt/sources.list and" \
         "/etc/apt/sources.list.d/) name no Debian mirror, so $2 cannot be" \
         "fetched from $1; add one, or install $2 by hand" >&2
    exit 1
  fi
  echo "$m"
}

# fetch_from_suite SUITE PACKAGE: downloads PACKAGE from SUITE and installs it.
fetch_from_suite() {
  local suite=$1 pkg=$2 dir mirror
  mirror=$(debian_mirror "$suite" "$pkg")
  dir=$(mktemp -d)
  mkdir -p "$dir/etc/apt/preferences.d" "$dir/var/lib/apt/lists/partial" \
           "$dir/var/cache/apt/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
    > "$dir/etc/apt/sources.list"
  local opts=(-o "Dir=$dir" -o "Dir::State::status=/var/lib/dpkg/status"
              -o "Dir::Etc::sourceparts=-" -o "APT::Get::List-Cleanup=0"
              -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  echo "install-deps: fetching $pkg from $suite"
  apt-get "${opts[@]}" update -qq
  (cd "$dir" && apt-get "${opts[@]}" download "$pkg")
  $SUDO dpkg -i "$dir"/"${pkg}"_*.deb
  rm -rf "$dir"
}

# plog 1.1.10: its headers carry no version; its CMake package does.
if ! grep -qs 'PACKAGE_VERSION "1.1.10"' /usr/share/cmake/plog/plogConfigVersion.cmake; then
  fetch_from_suite trixie libplog-dev
fi

# nlohmann/json 3.12: the release has 3.11, whose error texts differ.
if ! grep -qs 'NLOHMANN_JSON_VERSION_MINOR 12' /usr/include/nlohmann/detail/abi_macros.hpp; then
  fetch_from_suite experimental nlohmann-json3-dev
fi
