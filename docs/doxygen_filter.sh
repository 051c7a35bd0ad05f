#!/bin/sh
# SPDX-License-Identifier: MIT
# Doxygen's input filter for the public headers: their plain // comments
# above a declaration, and // after one on its line, are its documentation;
# a backslash in them is text, not a Doxygen command. Rules of dashes,
# which divide a header into parts, stay out.
exec sed -E -e '/^[[:space:]]*\/\/ *-{4,}/d' \
    -e '/\/\//s,\\,\\\\,g' \
    -e 's,^([[:space:]]*)//( |$),\1///\2,' \
    -e 's,([;,{])[[:space:]]*// ,\1 ///< ,' "$1"
