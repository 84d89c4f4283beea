#!/usr/bin/env bash
# Checks the set-up scripts as a user of another machine meets them:
#   1. debian-mirror.sh takes the archive that apt itself uses for the
#      release's packages, from apt sources as Debian machines have them;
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

# 1. The mirror. Each case is an /etc of its own, holding an os-release of
# bookworm and an apt directory laid out like /etc/apt.
cases=()
case_etc=

# new_case NAME EXPECTED: starts a case in which debian-mirror.sh must print
# EXPECTED, or find nothing ("none", exit 1), or fail to look ("error",
# exit 2).
new_case() {
  case_etc=$work/case${#cases[@]}/etc
  mkdir -p "$case_etc/apt/sources.list.d" "$case_etc/apt/apt.conf.d"
  printf '%s\n' 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"' 'VERSION_ID="12"' \
    'VERSION_CODENAME=bookworm' 'ID=debian' >"$case_etc/os-release"
  cases+=("$case_etc|$1|$2")
}

# add FILE [crlf]: writes standard input to FILE, relative to the case's etc,
# with "@ETC@" standing for that directory; "crlf" ends its lines in CR LF.
add() {
  local end=
  [ "${2-}" != crlf ] || end=$'\r'
  mkdir -p "$(dirname "$case_etc/$1")"
  sed -e "s|@ETC@|$case_etc|g" -e "s|\$|$end|" >"$case_etc/$1"
}

# The archive a Debian 12 image lists, for cases about what lies beside it.
add_debian_sources() {
  add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
}

new_case "one-line, security archive first" http://mirror.example/debian
add apt/sources.list <<'SOURCES'
# The security archive comes first here.
deb http://security.example/debian-security bookworm-security main
deb-src http://src.example/debian bookworm main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example/debian/ bookworm main
SOURCES

new_case "deb822, security archive first, two URIs" https://mirror.example/debian
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# URIs: http://commented.invalid/debian
URIs: https://mirror.example/debian http://second.example/debian
Suites: bookworm
Components: main
SOURCES

new_case "deb822, disabled stanza" http://new.example/debian
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://old.invalid/debian
Enabled: no
Suites: bookworm
Components: main

Types: deb
URIs: http://new.example/debian
Suites: bookworm
Components: main
SOURCES

new_case "sources.list before sources.list.d/" http://first.example/debian
add apt/sources.list <<'SOURCES'
deb http://first.example/debian bookworm main
SOURCES
add apt/sources.list.d/0.list <<'SOURCES'
deb http://zero.invalid/debian bookworm main
SOURCES

new_case "sources.list.d/ in byte order of names, each from the top" http://first.example/debian
add apt/sources.list.d/a.sources <<'SOURCES'
Types: deb
URIs: http://lower-case.invalid/debian
Suites: bookworm
Components: main
SOURCES
add apt/sources.list.d/B.list <<'SOURCES'
deb http://first.example/debian bookworm main
deb http://second.invalid/debian bookworm main
SOURCES

new_case "no source of the release's main" none
add apt/sources.list <<'SOURCES'
deb https://packages.example/apt cloud-sdk-bookworm main
deb http://security.example/debian-security bookworm-security main
SOURCES
add apt/sources.list.d/empty.list </dev/null

new_case "cloud image: mirror+file list with metadata and comments" https://mirror.example/debian
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb deb-src
URIs: mirror+file://@ETC@/apt/mirrors/debian.list
Suites: bookworm bookworm-updates bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: mirror+file://@ETC@/apt/mirrors/debian-security.list
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
add apt/mirrors/debian.list <<'LIST'
# Mirrors of the Debian archive.

https://mirror.example/debian/	priority:1	arch:amd64
http://second.example/debian/
LIST
add apt/mirrors/debian-security.list <<'LIST'
https://security.example/debian-security/
LIST

new_case "a saved copy (.list.save) naming a dead mirror" http://mirror.example/debian
add_debian_sources
add apt/sources.list.d/debian.list.save <<'SOURCES'
deb http://dead.invalid/debian bookworm main
SOURCES

new_case "a disabled file (.list.disabled-x) naming a dead mirror" http://mirror.example/debian
add_debian_sources
add apt/sources.list.d/debian.list.disabled-x <<'SOURCES'
deb http://dead.invalid/debian bookworm main
SOURCES

new_case "other vendors' /debian archives listed first" http://mirror.example/debian
add_debian_sources
add apt/sources.list <<'SOURCES'
deb [signed-by=/etc/apt/keyrings/vendor.asc arch=amd64] https://download.example/linux/debian bookworm stable
deb https://web.example/packages/debian bookworm web
SOURCES

new_case "a comment line before Enabled: no" http://mirror.example/debian
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://off.invalid/debian
Suites: bookworm
# Off while the mirror moves.
Enabled: no
Components: main

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
SOURCES

new_case "Enabled: false" http://mirror.example/debian
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://off.invalid/debian
Suites: bookworm
Components: main
Enabled: false

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
SOURCES

new_case "CRLF line ends, field names in lower case, a continued field" http://mirror.example/debian
add apt/sources.list.d/debian.sources crlf <<'SOURCES'
types: deb
uris: http://off.invalid/debian
suites: bookworm
components: main
enabled: no

types: deb
uris: http://mirror.example/debian
suites: bookworm-updates
 bookworm
components: contrib main
SOURCES

new_case "deb-src only" none
add apt/sources.list <<'SOURCES'
deb-src http://src.example/debian bookworm main
SOURCES
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
SOURCES

new_case "-security, -updates and -backports only" none
add apt/sources.list.d/debian.sources <<'SOURCES'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm-updates bookworm-backports
Components: main

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
SOURCES

new_case "a suite of another codename" none
add apt/sources.list <<'SOURCES'
deb http://mirror.example/debian trixie main
SOURCES

new_case "a disc, a remote mirror list and an empty one passed over" http://mirror.example/debian
add apt/sources.list <<'SOURCES'
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb mirror+https://mirrors.example/debian.list bookworm main
deb mirror+file:@ETC@/apt/mirrors/empty.list bookworm main
deb http://mirror.example/debian bookworm main
SOURCES
add apt/mirrors/empty.list <<'LIST'
# Every mirror was taken out.
LIST

new_case "a line apt refuses" error
add apt/sources.list <<'SOURCES'
deb http://mirror.example/debian
SOURCES

new_case "an os-release without a codename" error
add_debian_sources
add os-release <<'RELEASE'
PRETTY_NAME="Debian GNU/Linux trixie/sid"
ID=debian
RELEASE

for entry in "${cases[@]}"; do
  IFS='|' read -r etc name expected <<<"$entry"
  status=0
  found=$("$source_dir/scripts/debian-mirror.sh" "$etc/apt" "$etc/os-release" \
    2>"$etc/stderr") || status=$?
  case $expected in
    none)
      [ "$status" -eq 1 ] && [ -z "$found" ] &&
        grep -q 'no enabled deb source for bookworm main' "$etc/stderr" ||
        fail "$name: found '$found' (exit $status), expected none: $(cat "$etc/stderr")"
      ;;
    error)
      [ "$status" -eq 2 ] && [ -z "$found" ] ||
        fail "$name: found '$found' (exit $status), expected the lookup to fail"
      ;;
    *)
      [ "$status" -eq 0 ] && [ "$found" = "$expected" ] ||
        fail "$name: found '$found' (exit $status), expected '$expected': $(cat "$etc/stderr")"
      ;;
  esac
done

# Without arguments apt reads its configuration as it always does (here from
# the file that APT_CONFIG names), and the release is the machine's own.
codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME-}") || true
if [ -n "$codename" ]; then
  mkdir -p "$work/own/apt/sources.list.d" "$work/own/apt/apt.conf.d"
  echo "deb http://own.example/debian $codename main" >"$work/own/apt/sources.list"
  echo "Dir::Etc \"$work/own/apt/\";" >"$work/own/apt.conf"
  found=$(APT_CONFIG=$work/own/apt.conf "$source_dir/scripts/debian-mirror.sh") || true
  [ "$found" = http://own.example/debian ] ||
    fail "no arguments: found '$found', expected http://own.example/debian"
fi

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
