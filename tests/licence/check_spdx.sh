#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails, listing them, when source files of the tree (C++, CMake, shell,
# Python, and any script that starts with #!) lack the SPDX licence line:
# on line 1, or on line 2 after a #! line.
#   check_spdx.sh SOURCE_DIR
set -euo pipefail
root="$(cd "${1:-.}" && pwd)"
cd "$root"

# Tracked and new (not ignored) files when this is a git checkout; every
# file otherwise, as in an unpacked source tarball.
list_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -z
    else
        find . -type f -not -path './.git/*' -printf '%P\0'
    fi
}

is_source() {
    case "$1" in
    */corpus/* | build*/* | debian/.debhelper/* | debian/tmp/*) return 1 ;;
    *.cpp | *.hpp | *.cc | *.h | *.cxx | CMakeLists.txt | */CMakeLists.txt | \
        *.cmake | *.cmake.in | *.sh | *.py) return 0 ;;
    esac
    [ -f "$1" ] && [ "$(head -c 2 "$1")" = '#!' ]
}

tag='SPDX-License-Identifier: MIT'
missing=()
while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    is_source "$f" || continue
    first="$(head -n 1 "$f")"
    if [[ "$first" == '#!'* ]]; then
        line="$(sed -n 2p "$f")"
    else
        line="$first"
    fi
    case "$line" in
    "// $tag" | "# $tag") ;;
    *) missing+=("$f") ;;
    esac
done < <(list_files)

if [ "${#missing[@]}" -gt 0 ]; then
    echo "source files without the line '// $tag' (or '# ...') at the top:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
echo "every source file carries '$tag'"
