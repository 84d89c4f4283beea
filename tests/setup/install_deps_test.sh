#!/usr/bin/env bash
# Checks the set-up scripts as a user of another machine meets them:
#   1. debian-mirror.sh takes the Debian archive, and only it, from apt
#      sources of either form, whatever else they list first;
#   2. install-deps.sh, with everything installed, runs for a user who is not
#      root and has no sudo (on a PATH of nothing but bash, id and grep).
#
# usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/install_deps_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "install_deps_test: $*" >&2
  failures=$((failures + 1))
}

# expect_mirror NAME EXPECTED FILE...: the mirror debian-mirror.sh finds in
# FILEs is EXPECTED ("" for none, which must fail).
expect_mirror() {
  local name=$1 expected=$2 found status=0
  shift 2
  found=$("$source_dir/scripts/debian-mirror.sh" "$@") || status=$?
  if [ -z "$expected" ]; then
    [ "$status" -ne 0 ] && [ -z "$found" ] || fail "$name: found '$found', expected none"
  else
    [ "$status" -eq 0 ] && [ "$found" = "$expected" ] ||
      fail "$name: found '$found' (exit $status), expected '$expected'"
  fi
}

# 1. The mirror.
cd "$work"
cat >security-first.list <<'SOURCES'
# The security archive comes first here.
deb http://deb.debian.org/debian-security bookworm-security main
deb-src http://src.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ bookworm main
SOURCES
cat >security-first.sources <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb
# URIs: http://commented.example/debian
URIs: http://deb.debian.org/debian-ports https://mirror.example/debian
Suites: bookworm
Components: main
SOURCES
cat >disabled.sources <<'SOURCES'
Types: deb
URIs: http://old.example/debian
Enabled: no
Suites: bookworm

Types: deb
URIs: http://new.example/debian
Suites: bookworm
SOURCES
cat >others.list <<'SOURCES'
deb https://packages.example.com/apt cloud-sdk-bookworm main
deb http://deb.debian.org/debian-security bookworm-security main
deb http://archive.example/debian-backports bookworm main
SOURCES
: >empty.list

expect_mirror "one-line, security first" "http://mirror.example/debian/" security-first.list
expect_mirror "deb822, security first" "https://mirror.example/debian" security-first.sources
expect_mirror "deb822, disabled stanza" "http://new.example/debian" disabled.sources
expect_mirror "files in order" "http://new.example/debian" others.list disabled.sources \
  security-first.list
expect_mirror "no Debian archive" "" others.list empty.list missing.list

# 2. Everything installed, not root, no sudo. The scripts are copied to a
# directory any user can read, since the checkout may not be.
mkdir -m 0755 "$work/scripts" "$work/bin"
cp "$source_dir/scripts/install-deps.sh" "$source_dir/scripts/debian-mirror.sh" "$work/scripts/"
chmod 0755 "$work" "$work/scripts"/*
for tool in bash id grep; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
status=0
"${as_user[@]}" env -i PATH="$work/bin" HOME="$work" "$work/scripts/install-deps.sh" \
  >"$work/deps.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "install-deps.sh as a user without root: exit $status: $(cat "$work/deps.out")"

[ "$failures" -eq 0 ] || exit 1
echo "install_deps_test: passed"
