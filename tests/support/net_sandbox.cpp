#include "net_sandbox.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavik::test {

bool enterNetSandbox(const std::vector<std::string> &interfaces, std::string *why)
{
    static bool entered = false;
    if (!entered) {
        if (unshare(geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWNET | CLONE_NEWUSER) != 0) {
            *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return false;
        }
        entered = true;
    }
    for (const auto &name : interfaces) {
        const std::string cmd = "ip link add " + name + " type veth peer name " + name.substr(0, 10) +
                                "-p >/dev/null 2>&1 || ip link show " + name + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            *why = "cannot create interface " + name;
            return false;
        }
    }
    return true;
}

} // namespace tavik::test
