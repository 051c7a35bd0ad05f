// SPDX-License-Identifier: MIT
#include <quorvex/version.hpp>

namespace quorvex {

const char *version() noexcept
{
    return QUORVEX_VERSION_STRING;
}

} // namespace quorvex
