// A private network namespace holding interfaces with the names the test
// asks for (veth pairs: the host kernel has no CAN or dummy devices). Call
// before the test binary starts any thread.
#pragma once

#include <string>
#include <vector>

namespace tavik::test {

bool enterNetSandbox(const std::vector<std::string> &interfaces, std::string *why);

} // namespace tavik::test
