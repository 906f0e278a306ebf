#!/usr/bin/env bash
# Regenerates the trace golden files from the khbench binary:
#
#   tests/golden/trace/regenerate.sh build/<folder>/cli/khbench
#
# Runs every case of cases.txt in this folder and writes NAME.golden with the
# exit status, standard output and standard error. Review the diff before
# committing; never edit a golden file by hand. (Inputs come from make_inputs.py.)
set -euo pipefail
khbench=$(realpath "${1:?usage: regenerate.sh PATH/TO/khbench}")
cd "$(dirname "$0")"
while read -r name command args; do
    case "$name" in ''|'#'*) continue ;; esac
    status=0
    # shellcheck disable=SC2086 # the arguments are split on blanks on purpose
    "$khbench" "$command" $args >"$name.stdout.tmp" 2>"$name.stderr.tmp" || status=$?
    {
        printf '== exit %d\n== stdout\n' "$status"
        cat "$name.stdout.tmp"
        printf '== stderr\n'
        cat "$name.stderr.tmp"
    } >"$name.golden"
    rm -f "$name.stdout.tmp" "$name.stderr.tmp"
done <cases.txt
