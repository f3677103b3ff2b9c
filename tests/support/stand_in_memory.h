// SPDX-License-Identifier: MIT
// A stand-in for calloc() that runs out of memory when told.
#pragma once

namespace tavik::test {

// The next count calloc() calls return NULL with errno err (ENOMEM, as
// glibc's).
void failAllocations(int count, int err);

} // namespace tavik::test
