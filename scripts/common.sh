# SPDX-License-Identifier: MIT
# Shared settings of the project's scripts; sourced, not run.

# Where the draft-enabled libzmq is installed. One prefix per machine, so a
# fresh clone reuses an earlier build instead of compiling libzmq again.
# The configure step chooses the same way (quorvex_deps_prefix in
# cmake/quorvexHelpers.cmake): change both together.
quorvex_deps_prefix() {
    if [ -n "${QUORVEX_DEPS_PREFIX:-}" ]; then
        echo "$QUORVEX_DEPS_PREFIX"
    elif [ "$(id -u)" = 0 ]; then
        echo /opt/quorvex-deps
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/quorvex-deps"
    fi
}

QUORVEX_ZMQ_VERSION=4.3.4

# True when this machine's apt has source (deb-src) entries.
have_deb_src() {
    grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
