#!/usr/bin/env bash
# scripts/check-layers on a copy of the tree: it passes as the tree is, and
# fails, naming the include, for an include of a higher floor, of the same floor,
# and of a package missing from the list.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp "$root/README.md" "$work/tree/"
  cp -r "$root/cmd" "$root/internal" "$root/service" "$work/tree/"
}

# expect NAME STATUS TEXT: the check's exit status, and TEXT (unless empty) in
# what it printed.
expect() {
  local name=$1 want_status=$2 want_text=$3 status=0
  "$root/scripts/check-layers" "$work/tree" >"$work/out" 2>&1 || status=$?
  if [ "$status" != "$want_status" ] ||
    { [ -n "$want_text" ] && ! grep -qF -- "$want_text" "$work/out"; }; then
    echo "FAILED: $name (exit $status, wanted $want_status and \"$want_text\")"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

copy
expect "the tree as it is" 0 ""

copy
sed -i '1a #include "service/flow/flow.h"' "$work/tree/service/util/json/json.cc"
expect "a low package includes a high one" 1 \
  'service/util/json/json.cc:2: includes "service/flow/flow.h": service/flow (floor 6) does not stand below service/util/json (floor 1)'

copy
sed -i '1a #include "service/init/zeebe/job.h"' "$work/tree/service/api/transport.cc"
expect "a package includes one on its own floor" 1 \
  'service/api/transport.cc:2: includes "service/init/zeebe/job.h": service/init/zeebe (floor 5) does not stand below service/api (floor 5)'

copy
mkdir -p "$work/tree/service/extra"
echo '#include "service/errors/errors.h"' >"$work/tree/service/extra/extra.cc"
expect "a package missing from the list" 1 "service/extra/extra.cc: its package is not in the layer list"

echo "$((4 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
