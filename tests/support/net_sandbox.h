// SPDX-License-Identifier: MIT
// A private network namespace holding interfaces with the names the test
// asks for (veth pairs: the host kernel has no CAN or dummy devices). Call
// before the test binary starts any thread.
#pragma once

#include <string>
#include <vector>

namespace tavik::test {

// Enters the namespace (once per process) and creates the interfaces it
// lacks. Returns false, with a one-line reason that says what is missing,
// when that is not possible here.
bool enterNetSandbox(const std::vector<std::string> &interfaces, std::string *why);

} // namespace tavik::test
