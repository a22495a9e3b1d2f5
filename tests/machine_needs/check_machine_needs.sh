#!/usr/bin/env bash
# Checks that a built extension file needs no more of the machine that loads it than the
# README's table "What the machine that loads it needs" says:
#   check_machine_needs.sh <README.md> <extension file>
# Every library the file names (DT_NEEDED) must be one of the table's files, and every
# symbol version it needs from a library (readelf's version needs) must be, for its row,
# one of the row's symbol versions or an older one of the same kind (GLIBC_2.17 <= GLIBC_2.34).
# The limits live in the README only: that table is what users read and what this reads.
set -euo pipefail

readme="${1:?usage: check_machine_needs.sh <README.md> <extension file>}"
file="${2:?usage: check_machine_needs.sh <README.md> <extension file>}"
heading='### What the machine that loads it needs'

# The table's rows as "<row number> file <name>" and "<row number> version <tag>" lines.
table=$(awk -v heading="$heading" '
  $0 == heading { inside = 1; next }
  inside && /^#/ { inside = 0 }
  inside && /^\|/ {
    split($0, cells, "|")
    if (cells[3] !~ /`/) next
    row++
    n = split(cells[3], files, "`")
    for (i = 2; i <= n; i += 2) print row, "file", files[i]
    n = split(cells[5], tags, "`")
    for (i = 2; i <= n; i += 2) print row, "version", tags[i]
  }' "$readme")
if ! grep -q ' file ' <<<"$table" || ! grep -q ' version ' <<<"$table"; then
  echo "no table of libraries and symbol versions under \"$heading\" in $readme" >&2
  exit 1
fi

needed=$(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
# "<library file> <symbol version>" for each version the file needs
version_needs=$(readelf -V -W "$file" | awk '
  /^Version needs section/ { inside = 1; next }
  /^Version (symbols|definition) section/ { inside = 0 }
  inside && / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") library = $(i + 1) }
  inside && / Name: / { for (i = 1; i <= NF; i++) if ($i == "Name:") print library, $(i + 1) }')
if [ -z "$needed" ] || [ -z "$version_needs" ]; then
  echo "readelf found no needed libraries or no symbol versions in $file" >&2
  exit 1
fi

# One pass over the table ("T ..."), the needed libraries ("N <file>") and the version needs
# ("V <file> <version>").
{
  sed 's/^/T /' <<<"$table"
  sed 's/^/N /' <<<"$needed"
  sed 's/^/V /' <<<"$version_needs"
} | awk -v file="$file" '
  # the kind of a symbol version: its name up to the first digit (GLIBC_, GLIBCXX_, CXXABI_)
  function kind_of(version) { return substr(version, 1, match(version, /[0-9]/) ? RSTART - 1 : length(version)) }
  # whether the numbers of version a are those of b or older (2.2.5 < 2.14 < 2.34)
  function not_newer(a, b,    x, y, n, m, i) {
    n = split(substr(a, length(kind_of(a)) + 1), x, ".")
    m = split(substr(b, length(kind_of(b)) + 1), y, ".")
    for (i = 1; i <= n || i <= m; i++) {
      if (x[i] + 0 != y[i] + 0) return x[i] + 0 < y[i] + 0
    }
    return 1
  }
  function fail(message) { print file " needs " message > "/dev/stderr"; failures++ }
  $1 == "T" && $3 == "file" { row_of[$4] = $2 }
  $1 == "T" && $3 == "version" { limit[$2, kind_of($4)] = $4 }
  $1 == "N" {
    if (!($2 in row_of)) fail($2 ", which the README does not name")
    libraries = libraries " " $2
  }
  $1 == "V" {
    library = $2; version = $3; kind = kind_of(version)
    if (!(library in row_of)) { fail(version " of " library ", which the README does not name"); next }
    if (kind == version || !((row_of[library], kind) in limit)) {
      fail(version " of " library "; the README gives no " kind " version for it"); next
    }
    allowed = limit[row_of[library], kind]
    if (!not_newer(version, allowed)) { fail(version " of " library ", newer than the README'"'"'s " allowed); next }
    print library " " version ": within " allowed
  }
  END {
    print "needed libraries:" libraries
    if (failures) {
      print failures " need(s) of " file " beyond the README'"'"'s table; update the README or the build" > "/dev/stderr"
      exit 1
    }
  }'
