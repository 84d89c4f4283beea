#!/usr/bin/env bash
# Installs what the project needs to build and test on Debian 12, skipping
# whatever is already present, so a second run costs next to nothing. It
# checks first and asks for root (through sudo, when not run as root) only
# when something is missing: with everything in place any user may run it.
#
# Most packages come from the release itself. plog and nlohmann/json 3.12 are
# missing from it; both are header-only and architecture-independent, so they
# are downloaded from a newer suite by an apt run with its own state directory
# (the machine's sources are never touched) and installed with dpkg.
set -euo pipefail

# Packages of this release: name, then a file whose presence proves it
# installed (a pattern where the path names the architecture or clang's
# patch level).
release_pkgs=(
  "g++:/usr/bin/g++"
  "cmake:/usr/bin/cmake"
  "zlib1g-dev:/usr/include/zlib.h"
  "libssl-dev:/usr/include/openssl/sha.h"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libbenchmark-dev:/usr/include/benchmark/benchmark.h"
  "clang-14:/usr/bin/clang++-14"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a"
)
missing=()
for entry in "${release_pkgs[@]}"; do
  compgen -G "${entry#*:}" >/dev/null || missing+=("${entry%%:*}")
done

# plog 1.1.10: its headers carry no version; its CMake package does.
need_plog=false
grep -qs 'PACKAGE_VERSION "1.1.10"' /usr/share/cmake/plog/plogConfigVersion.cmake ||
  need_plog=true
# nlohmann/json 3.12: the release has 3.11, whose error texts differ.
need_json=false
grep -qs 'NLOHMANN_JSON_VERSION_MINOR 12' /usr/include/nlohmann/detail/abi_macros.hpp ||
  need_json=true

if [ ${#missing[@]} -eq 0 ] && ! $need_plog && ! $need_json; then exit 0; fi

# Something is missing, and installing it takes root.
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: installing what is missing needs root: run as root (or install sudo)" >&2
    exit 1
  fi
  SUDO=sudo
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The Debian archive that the machine's own apt takes this release's packages
# from (debian-mirror.sh says which source that is). There is no fallback: the
# packages come only from where this machine's own apt is pointed.
debian_mirror() {
  local m status=0
  m=$("$(dirname "$0")/debian-mirror.sh") || status=$?
  case $status in
    0) echo "$m" ;;
    1)
      # debian-mirror.sh has said what it looked for.
      echo "install-deps: without that source $2 cannot be fetched from $1; add one" \
           "to /etc/apt/sources.list.d/, or install $2 by hand" >&2
      exit 1
      ;;
    *)
      echo "install-deps: the mirror lookup (scripts/debian-mirror.sh) failed, so $2" \
           "cannot be fetched from $1; install $2 by hand" >&2
      exit 1
      ;;
  esac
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

if $need_plog; then fetch_from_suite trixie libplog-dev; fi
if $need_json; then fetch_from_suite experimental nlohmann-json3-dev; fi
