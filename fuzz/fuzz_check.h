// SPDX-License-Identifier: MIT
// What the fuzz targets share: a broken expectation is a finding, so it
// ends the process the way a sanitizer's report does, and libFuzzer keeps
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavik::fuzz {

[[noreturn]] inline void finding(const std::string &what)
{
    fprintf(stderr, "finding: %s\n", what.c_str());
    abort();
}

inline void require(bool holds, const std::string &what)
{
    if (!holds)
        finding(what);
}

} // namespace tavik::fuzz
