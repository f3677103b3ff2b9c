// SPDX-License-Identifier: MIT
// New namespaces for the test sandboxes, entered as root: a caller that is
// not root gets a user namespace as well, in which it is.
#pragma once

#include <string>

namespace tavik::test {

// unshare(flags), plus CLONE_NEWUSER with the caller mapped to root when it
// is not root. Call before the test binary starts any thread. Returns
// false, with a reason, when that is not possible here.
bool unshareAsRoot(int flags, std::string *why);

} // namespace tavik::test
