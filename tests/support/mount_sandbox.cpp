#include "mount_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavik::test {
namespace {

bool writeProcFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool g_entered = false;

} // namespace

bool enterSysClassSandbox(std::string *why)
{
    if (g_entered)
        return true;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER; // unprivileged developers: map ourselves to root
    if (unshare(flags) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (uid != 0) {
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("make / private: ") + strerror(errno);
        return false;
    }
    if (mount("tavik-test", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("tmpfs on /sys/class: ") + strerror(errno);
        return false;
    }
    g_entered = true;
    return true;
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void makeDirs(const std::string &path) { std::filesystem::create_directories(path); }

void removeTree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace tavik::test
