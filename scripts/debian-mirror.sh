#!/usr/bin/env bash
# Prints the Debian archive that this machine's apt is pointed at: the first
# URI of an apt source that ends at "/debian" (with or without a final "/"),
# so that neither debian-security nor any other archive is taken for it.
# Fails, printing nothing, when no source names one.
#
#     scripts/debian-mirror.sh [FILE...]
#
# FILEs default to /etc/apt/sources.list and /etc/apt/sources.list.d/*, in
# the order apt reads them. Files ending in ".sources" are read in the deb822
# form ("URIs:" fields of stanzas not marked "Enabled: no"), all others in
# the one-line form ("deb [options] URI suite components").
set -euo pipefail

if [ $# -eq 0 ]; then
  set -- /etc/apt/sources.list /etc/apt/sources.list.d/*
fi

uris() {
  local file
  for file in "$@"; do
    [ -f "$file" ] && [ -r "$file" ] || continue
    case $file in
      *.sources)
        awk '
          function flush() { if (enabled) for (i = 1; i <= n; i++) print uri[i]; n = 0; enabled = 1 }
          BEGIN { enabled = 1 }
          { sub(/#.*/, "") }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uri[++n] = $i }
          tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
          END { flush() }
        ' "$file"
        ;;
      *)
        awk '
          { sub(/#.*/, "") }
          $1 == "deb" {
            line = $0
            sub(/^[ \t]*deb[ \t]+/, "", line)
            if (line ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", line)
            split(line, word, /[ \t]+/)
            print word[1]
          }
        ' "$file"
        ;;
    esac
  done
}

# grep reads every URI (stopping early would end the writer with SIGPIPE).
mirrors=$(uris "$@" | grep -E '^https?://[^[:space:]]+/debian/?$' || true)
[ -n "$mirrors" ] || exit 1
echo "${mirrors%%$'\n'*}"
