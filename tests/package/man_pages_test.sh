#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The programs' man pages (help2man from their --help): none shows the
# command-line parser's own notation (a checker's list of choices such as
# "text|json:{text,json}", "Needs:", "Excludes:"), each has a SEE ALSO
# section, and every guide a page names is one of the docs that the
# quorvex-broker package installs, under no source-tree path (docs/...).
#   man_pages_test.sh MAN_DIR DOCS_DIR PROGRAM...
set -euo pipefail
man_dir="$1"
docs="$2"
shift 2
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
for program in "$@"; do
    page="$man_dir/$program.1"
    if [ ! -f "$page" ]; then
        fail "no man page $page"
        continue
    fi
    # The page's text without roff's escapes of dashes.
    text="$(sed 's/\\-/-/g' "$page")"
    if grep -nE ':\{[^}]*\}|Needs:|Excludes:' <<<"$text" >&2; then
        fail "$program.1 shows the parser's notation (above)"
    fi
    grep -q '^\.SH "SEE ALSO"' "$page" || fail "$program.1 has no SEE ALSO section"
    if grep -nE '(^|[^/a-z])docs/' <<<"$text" >&2; then
        fail "$program.1 names a path of the source tree (above)"
    fi
    while read -r guide; do
        [ -f "$docs/$guide" ] || fail "$program.1 names $guide, which is not in $docs"
    done < <(grep -oE '[a-z][a-z-]*\.md' <<<"$text" | sort -u)
done
[ "$failed" = 0 ]
echo "man pages of $*: no parser notation, SEE ALSO, guides that exist"
