// SPDX-License-Identifier: MIT
#include "net_sandbox.h"

#include <sched.h>

#include <cstdlib>

#include "unshare.h"

namespace tavik::test {
namespace {

// Moves the process into its own network namespace once, then makes sure at each call that the
// named interfaces exist.
constexpr char kWhat[] = "needs a private network namespace: ";

} // namespace

bool enterNetSandbox(const std::vector<std::string> &interfaces, std::string *why)
{
    static bool tried = false;
    static bool entered = false;
    static std::string reason;
    if (!tried) {
        // Set before the attempt, so a failure is final and later calls repeat its reason.
        tried = true;
        entered = unshareAsRoot(CLONE_NEWNET, &reason);
        if (!entered)
            reason = kWhat + reason;
    }
    if (!entered) {
        *why = reason;
        return false;
    }
    for (const auto &name : interfaces) {
        // Cutting to ten characters keeps the peer's name at twelve at most, below the kernel's
        // limit of 15. If adding fails because the interface exists, show succeeds.
        const std::string cmd = "ip link add " + name + " type veth peer name " + name.substr(0, 10) +
                                "-p >/dev/null 2>&1 || ip link show " + name + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            *why = kWhat + ("cannot create interface " + name + " with ip (iproute2)");
            return false;
        }
    }
    return true;
}

} // namespace tavik::test
