// SPDX-License-Identifier: MIT
// The ways an application takes its children's statuses, set up for the
// life of an object: reaper threads, a SIGCHLD handler, sigwait, SIGCHLD
// ignored, SA_NOCLDWAIT. For the tests of what a library call that runs
// programs reports meanwhile.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tavik::test {

// How an application may take its children's statuses while a link command
// runs in one of its threads.
enum class Reaping {
    PollingThread,          // a thread that loops on waitpid(-1, WNOHANG)
    BlockingThread,         // a thread that waits in waitid(P_ALL, WEXITED)
    HandlerInAnotherThread, // a SIGCHLD handler that reaps, run by a thread other than the caller
    SigwaitThread,          // a thread that reaps after each SIGCHLD it takes with sigwait
    Ignored,                // SIGCHLD at SIG_IGN: the system reaps
    NoCldWait,              // SA_NOCLDWAIT: the system reaps
};

inline constinit std::atomic<int> g_reapedByHandler{0};

inline void reapInHandler(int)
{
    const int saved = errno;
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0)
        ++g_reapedByHandler;
    errno = saved;
}

// The application's reaping for the life of the object; the calling thread
// is the one that runs the link commands.
class AppReaping {
public:
    explicit AppReaping(Reaping how) : how_(how)
    {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, nullptr, &callersMask_);
        struct sigaction act {};
        sigemptyset(&act.sa_mask);
        switch (how) {
        case Reaping::PollingThread:
            helper_ = std::thread([this] {
                while (!stop_) {
                    int status = 0;
                    if (waitpid(-1, &status, WNOHANG) > 0)
                        ++reaped_;
                    else
                        sched_yield();
                }
            });
            break;
        case Reaping::BlockingThread:
            helper_ = std::thread([this] {
                while (!stop_) {
                    siginfo_t info{};
                    if (waitid(P_ALL, 0, &info, WEXITED) == 0)
                        ++reaped_;
                    else // no child it could wait for
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            break;
        case Reaping::HandlerInAnotherThread:
            g_reapedByHandler = 0;
            act.sa_handler = reapInHandler;
            act.sa_flags = SA_RESTART;
            sigaction(SIGCHLD, &act, &oldAction_);
            restoreAction_ = true;
            helper_ = std::thread([this] {
                while (!stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            pthread_sigmask(SIG_BLOCK, &chld, nullptr); // the handler runs in the helper
            break;
        case Reaping::SigwaitThread:
            pthread_sigmask(SIG_BLOCK, &chld, nullptr); // the helper inherits it
            helper_ = std::thread([this, chld] {
                while (!stop_) {
                    int sig = 0;
                    sigwait(&chld, &sig);
                    int status = 0;
                    while (waitpid(-1, &status, WNOHANG) > 0)
                        ++reaped_;
                }
            });
            break;
        case Reaping::Ignored:
            act.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &act, &oldAction_);
            restoreAction_ = true;
            break;
        case Reaping::NoCldWait:
            act.sa_handler = SIG_DFL;
            act.sa_flags = SA_NOCLDWAIT;
            sigaction(SIGCHLD, &act, &oldAction_);
            restoreAction_ = true;
            break;
        }
    }
    ~AppReaping()
    {
        stop_ = true;
        if (helper_.joinable()) {
            if (how_ == Reaping::SigwaitThread)
                pthread_kill(helper_.native_handle(), SIGCHLD);
            helper_.join();
        }
        if (restoreAction_)
            sigaction(SIGCHLD, &oldAction_, nullptr);
        pthread_sigmask(SIG_SETMASK, &callersMask_, nullptr);
    }
    AppReaping(const AppReaping &) = delete;
    AppReaping &operator=(const AppReaping &) = delete;

    // The children whose statuses the application took.
    int reaped() const
    {
        return reaped_ + (how_ == Reaping::HandlerInAnotherThread ? g_reapedByHandler.load() : 0);
    }

private:
    Reaping how_;
    std::thread helper_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reaped_{0};
    struct sigaction oldAction_ {};
    bool restoreAction_ = false;
    sigset_t callersMask_;
};

} // namespace tavik::test
