#!/usr/bin/env bash
# Prints the Debian archive that this machine's apt takes the release's own
# packages from: the first apt source of type "deb" that is enabled, names the
# release's codename itself among its suites (not CODENAME-security, -updates
# or -backports) and "main" among its components. A "mirror+file:" source
# stands for the first URI of its mirror list. Fails, printing nothing on
# standard output, when no source qualifies.
#
#     scripts/debian-mirror.sh [APT_DIR [OS_RELEASE]]
#
# APT_DIR is a directory laid out like /etc/apt (sources.list, sources.list.d/,
# apt.conf.d/) that apt reads in place of its own configuration; without it apt
# reads its configuration as it always does. OS_RELEASE is a file in the form
# of /etc/os-release whose VERSION_CODENAME names the release; it defaults to
# /etc/os-release, or /usr/lib/os-release where that is missing.
#
# apt reads the sources itself: "apt-get indextargets --no-release-info" lists
# the index files that "apt-get update" would fetch, source by source in the
# order apt reads them (sources.list, then the *.list and *.sources files of
# sources.list.d/ in byte order of their names, each from the top), without a
# prior update and without root. So apt's own rules decide which files count,
# which stanzas are disabled, and how options, multi-valued and continued
# fields, comments and CRLF line ends are read. Sources that name no archive
# this machine can fetch another suite from are passed over, with a note on
# standard error: a cdrom: source, a mirror list that is not a local file, and
# a mirror list that names no URI.
#
# Exit status: 0 with the archive on standard output (without a final "/");
# 1 when no source qualifies; 2 when the lookup itself fails (no codename, apt
# missing or unable to read the sources).
set -euo pipefail

me=debian-mirror.sh
apt_dir=${1-}
os_release=${2-}

if [ -z "$os_release" ]; then
  os_release=/etc/os-release
  [ -e "$os_release" ] || os_release=/usr/lib/os-release
fi
if ! [ -f "$os_release" ] || ! [ -r "$os_release" ]; then
  echo "$me: cannot read $os_release" >&2
  exit 2
fi
codename=
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  case $line in
    VERSION_CODENAME=*)
      codename=${line#VERSION_CODENAME=}
      codename=${codename#[\"\']}
      codename=${codename%[\"\']}
      ;;
  esac
done <"$os_release"
if [ -z "$codename" ]; then
  echo "$me: $os_release gives no VERSION_CODENAME" >&2
  exit 2
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "$me: apt-get is missing" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/debian-mirror.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/lists"
if [ -n "$apt_dir" ]; then
  # Dir::Etc must be set before apt reads apt.conf.d/, which only a file
  # named by APT_CONFIG achieves; apt takes it relative to "/".
  if ! apt_dir=$(cd "$apt_dir" 2>/dev/null && pwd); then
    echo "$me: no directory $1" >&2
    exit 2
  fi
  printf 'Dir::Etc "%s/";\n' "$apt_dir" >"$work/apt.conf"
  export APT_CONFIG=$work/apt.conf
fi

# An empty list directory, no package status and no cache files: apt then
# lists every index of every source and reads or writes nothing of the
# machine's own state.
if ! targets=$(apt-get indextargets --no-release-info \
                 -o Dir::State::Lists="$work/lists/" -o Dir::State::status=/dev/null \
                 -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
                 --format $'$(TARGET_OF)\t$(RELEASE)\t$(COMPONENT)\t$(REPO_URI)'); then
  echo "$me: apt could not read its sources" >&2
  exit 2
fi

# first_uri LIST: the first URI of a mirror list, the first word of the first
# line that starts with a URI scheme (blank lines and comments, which start
# with "#", do not); a tab ends the URI and starts the mirror's metadata.
first_uri() {
  local line
  [ -f "$1" ] && [ -r "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%%[[:space:]]*}
    if [[ $line =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]]; then
      echo "$line"
      return 0
    fi
  done <"$1"
  return 1
}

passed_over=
pass_over() {
  [ "$1" = "$passed_over" ] || echo "$me: passing over $1: $2" >&2
  passed_over=$1
}

while IFS=$'\t' read -r type suite component uri; do
  [ "$type" = deb ] && [ "$suite" = "$codename" ] && [ "$component" = main ] || continue
  case $uri in
    cdrom:*)
      pass_over "$uri" "a disc holds no other suite"
      continue
      ;;
    mirror+file:*)
      list=${uri#mirror+file:}
      list=${list%/}
      if ! uri=$(first_uri "$list"); then
        pass_over "mirror+file:$list" "its mirror list names no URI"
        continue
      fi
      ;;
    mirror:* | mirror+*)
      pass_over "$uri" "its mirror list is not a local file"
      continue
      ;;
  esac
  echo "${uri%/}"
  exit 0
done <<<"$targets"

echo "$me: no enabled deb source for $codename main in apt's sources" >&2
exit 1
