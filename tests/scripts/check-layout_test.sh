#!/usr/bin/env bash
# scripts/check-layout against a small tree that keeps the layout, that tree with one include that
# breaks it (one case per way of breaking it), and the repository's own tree.
# Usage: check-layout_test.sh REPOSITORY_ROOT
set -uo pipefail
repo=$1
check="$repo/scripts/check-layout"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# A tree that keeps the layout: each file with the includes after its name.
goodTree() {
  local src=$1 path includes inc
  while IFS='|' read -r path includes; do
    mkdir -p "$src/$(dirname "$path")"
    : >"$src/$path"
    for inc in $includes; do echo "#include $inc" >>"$src/$path"; done
  done <<'TREE'
support/Trace.h|<string>
devices/Device.h|<QObject> "support/Trace.h"
engine/sitedb/Database.h|"support/Trace.h"
engine/sitedb/Database.cpp|"engine/sitedb/Database.h"
engine/tickets/Encode.h|"engine/sitedb/Database.h" "devices/Device.h"
engine/SharedObject.h|<QObject>
engine/SharedObject.cpp|"engine/SharedObject.h" "engine/tickets/Encode.h"
engine/Startup.h|"engine/tickets/Encode.h"
engine/Startup.cpp|"engine/Startup.h" "engine/SharedObject.h"
service/Service.cpp|"engine/Startup.h" "agents/pelvana/Agent.h"
agents/pelvana/Agent.h|"support/Trace.h"
TREE
}

expect() { # name, expected status, src folder
  local out status
  out=$("$check" "$3" 2>&1)
  status=$?
  if [ "$status" -ne "$2" ]; then
    echo "FAILED $1: status $status, expected $2"
    echo "$out"
    failed=1
  else
    echo "ok $1"
  fi
  printf '%s\n' "$out" >"$work/$1.out"
}

goodTree "$work/good"
expect keeps-the-layout 0 "$work/good"
expect repository-tree 0 "$repo/src"

# Each case: a name, a file of the good tree (made when missing) and an include added to it.
while IFS='|' read -r name path include; do
  src="$work/$name"
  goodTree "$src"
  mkdir -p "$src/$(dirname "$path")"
  echo "#include $include" >>"$src/$path"
  expect "$name" 1 "$src"
  if ! grep -qF "$path:" "$work/$name.out"; then
    echo "FAILED $name: the report does not name $path"
    failed=1
  fi
done <<'CASES'
up-the-folders|support/Trace.h|"devices/Device.h"
up-the-rooms|engine/sitedb/Database.cpp|"engine/tickets/Encode.h"
climbs-by-dots|engine/sitedb/Database.cpp|"../tickets/Encode.h"
climbs-by-dots-downward|engine/tickets/Encode.h|"../sitedb/Database.h"
climbs-in-brackets|engine/sitedb/Database.cpp|<../tickets/Encode.h>
brackets-up-the-rooms|engine/sitedb/Database.cpp|<engine/tickets/Encode.h>
brackets-up-the-folders|devices/Device.h|<engine/Startup.h>
root-up-the-root|engine/SharedObject.cpp|"engine/Startup.h"
room-up-to-the-root|engine/tickets/Encode.h|"engine/SharedObject.h"
beside-the-file|engine/SharedObject.cpp|"Startup.h"
room-beside-the-root|engine/Startup.cpp|"tickets/Encode.h"
root-file-not-ranked|engine/NewPiece.cpp|"engine/NewPiece.h"
room-not-listed|engine/newroom/Piece.cpp|"support/Trace.h"
folder-not-listed|newlib/Piece.cpp|"support/Trace.h"
CASES

exit $failed
