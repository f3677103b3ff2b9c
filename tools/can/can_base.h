// SPDX-License-Identifier: MIT
/**
 * @file
 * CAN channel access: three channels (0, 1, 2), each a raw SocketCAN socket
 * bound to a fixed network interface.
 *
 * @verbatim
   channel  interface
   0        "lnxcan1"
   1        "lnxcan2"
   2        "can2"
   @endverbatim
 *
 * Every function begins with the channel check: an id above 2 logs
 * "can obj Id not support,only support 0 or 1." (rate-limited, one statement
 * per function) and returns -1 without touching the table.
 *
 * Concurrency: no locks. Do not open or close a channel (can_init,
 * can_DeInit) while another thread uses it. A send and a receive on the same
 * channel may run in different threads at once.
 *
 * Child processes: the sockets are close-on-exec, so no program the
 * application starts (nor the link commands' shell and tools) holds one. A
 * child forked without exec shares them with the parent until it closes its
 * copies. A socket is never descriptor 0, 1 or 2, even in a process that
 * closed its standard streams.
 */
#ifndef CAN_BASE_H
#define CAN_BASE_H

#include <stdint.h>
#include <time.h>

#include "platmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One channel of the table. */
typedef struct {
    uint32_t canObjId; /* always 0; channels are addressed by table index */
    int32_t socket;    /* raw CAN socket, or -1 while the channel is closed */
    int32_t bitrate;   /* bit/s last asked through can_set_bitrate */
    char *canDev;      /* interface name; at most 15 characters of
                          [A-Za-z0-9_.-], starting with a letter or digit */
} CAN_BASE_INFO;

/** The channel table, three entries. Writable by the application; a name that
 * breaks the rule of CAN_BASE_INFO::canDev makes can_init, can_set_bitrate,
 * can_reopen and can_get_bus_state refuse the channel with -1. */
extern CAN_BASE_INFO g_baseInfo[3];

/** The controller's own state, as can_get_bus_state stores it in
 * CanBusState::state. The values are those the kernel reports for a CAN
 * controller. */
typedef enum {
    CAN_BUS_NOT_CAN = -1,      /* the interface is no CAN controller (e.g. vcan): no controller state */
    CAN_BUS_ERROR_ACTIVE = 0,  /* both error counters below 96: the controller takes part normally */
    CAN_BUS_ERROR_WARNING = 1, /* an error counter has reached 96 */
    CAN_BUS_ERROR_PASSIVE = 2, /* an error counter has reached 128: it sends only passive error flags */
    CAN_BUS_OFF = 3,           /* the transmit counter passed 255: off the bus until restarted */
    CAN_BUS_STOPPED = 4,       /* the interface is down */
    CAN_BUS_SLEEPING = 5       /* the controller is in sleep mode */
} CanBusStateValue;

/** A channel's interface and controller, as can_get_bus_state reads them. */
typedef struct {
    int32_t linkUp;           /* 1 when the interface is up and running (IFF_UP and IFF_RUNNING), else 0 */
    int32_t state;            /* a CanBusStateValue */
    uint32_t bitrate;         /* bit/s the controller runs at; 0 when not known */
    uint32_t restartMs;       /* automatic restart delay after bus-off; 0 when off */
    uint16_t txErrors;        /* the controller's transmit error counter */
    uint16_t rxErrors;        /* the controller's receive error counter */
    uint32_t busErrors;       /* the device statistics, as ip -details -statistics shows them */
    uint32_t errorWarning;    /* entries into error-warning ("error-warn") */
    uint32_t errorPassive;    /* entries into error-passive ("error-pass") */
    uint32_t busOff;          /* entries into bus-off ("bus-off") */
    uint32_t arbitrationLost; /* arbitrations lost ("arbit-lost") */
    uint32_t restarts;        /* restarts after bus-off ("re-started") */
} CanBusState;

/** One received frame as the kernel delivered it. */
typedef struct {
    uint32_t id;          /* 11- or 29-bit identifier; for an error frame its CAN_ERR_* class bits */
    uint8_t extended;     /* 1: 29-bit identifier */
    uint8_t remote;       /* 1: remote request (len is the requested length) */
    uint8_t error;        /* 1: error frame (data holds its details as the kernel gives them) */
    uint8_t len;          /* data length, 0 to 8 */
    uint8_t data[8];      /* the first len bytes of the frame's data, 0 after them */
    struct timespec time; /* the kernel's receive time (CLOCK_REALTIME), as can_rcv_time gives it */
    uint32_t dropped;     /* frames the kernel dropped for this channel's socket since it was opened */
} CanFrame;

/**
 * Opens the channel: closes a socket it still holds (logging "can exit"),
 * creates a raw CAN socket, binds it to the channel's interface and stores
 * it. Returns 0 on success; -1 on a bad id, a bad interface name, or when the
 * socket cannot be created, the interface has no index or bind fails, with
 * errno that step's (EAFNOSUPPORT from a kernel without CAN, ENODEV for a
 * missing interface). A failure leaves the channel closed and no descriptor
 * open. A pending link error of the new socket (its interface was down at
 * bind) is cleared, so the first send reports the link as it is then. The
 * socket starts blocking, with the kernel's receive timestamps on (what
 * can_rcv_time reads) and its count of dropped frames on (what
 * can_rcv_frame reports), and with no error frames asked for.
 */
int can_init(unsigned int canObjId);

/** Closes the channel's socket (logging "can exit"). Returns 0, also when the
 * channel was closed already; -1 for a bad id. */
int can_DeInit(unsigned int canObjId);

/** Adds O_NONBLOCK to the socket's status flags, keeping the others. Returns
 * 0 when the flags were written; -1 on a bad id or a closed channel. */
int setnonblocking(unsigned int canObjId);

/**
 * Stores bitrate in the table and runs the commands
 * `ifconfig IF down;ip link set IF type can bitrate N restart-ms 1000;ifconfig IF up;`
 * one after another, each through /bin/sh in a process group of its own,
 * with the environment PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
 * and nothing else of the caller's. Each command runs whatever became of the
 * ones before, so the link comes up again also when ip refused the rate (it
 * then keeps its old rate).
 *
 * Returns a status in system()'s terms: the ip command's when it failed (its
 * wait status, 2 << 8 when ip refused the rate), else the final ifconfig's;
 * so 0 exactly when the rate was set and the link brought up. A status of
 * 127 << 8 means the shell did not find the tool. -1, with errno, when the
 * processes for that command could not be made or /bin/sh could not be run
 * (127 << 8 instead under an emulator that cannot report a failed exec, such
 * as qemu's user mode). Returns -1 and runs nothing for a bad id or a bad
 * interface name. The channel's socket stays open; its pending link error
 * from the down step is cleared.
 *
 * The status is each command's own, whatever the application does with its
 * children: a SIGCHLD handler or a thread that reaps with waitpid(-1) or
 * waitid(P_ALL), SIGCHLD ignored or SA_NOCLDWAIT. The commands' processes
 * send the application no SIGCHLD and are none it can wait for: each shell
 * is the child of a waiter of the call's own, which has no exit signal.
 * (Under qemu's user mode, which cannot make such a process, the waiter gets
 * SIGCHLD: there an application that reaps its children may leave the call
 * -1 with ECHILD.) Each shell starts in a process group of its own, with
 * the caller's signal mask and SIGTTOU blocked, SIGINT, SIGQUIT and SIGCHLD
 * at their default actions, and the other signals that the application
 * ignores still ignored.
 *
 * Blocks until the commands end. Meanwhile the calling thread blocks SIGINT
 * and SIGQUIT: a Ctrl-C at the terminal reaches neither the commands nor,
 * until they are done, the caller, so it cannot leave the link down; it
 * takes effect when the call returns. (In a program with other threads that
 * leave SIGINT open, one of them takes it as usual.) While each command
 * runs, the calling thread takes no signal at all: one sent to the process
 * goes to another thread that does not block it, or waits until the command
 * has ended. Uses about 16 KiB of the calling thread's stack.
 */
int can_set_bitrate(unsigned int canObjId, int bitrate);

/** Runs `ifconfig IF down; ifconfig IF up;` for the channel's interface, in
 * the same way as can_set_bitrate. Returns the final ifconfig's status, or
 * -1 as for can_set_bitrate; nothing is stored. */
int can_reopen(unsigned int canObjId);

/**
 * Replaces the socket's acceptance filters with the first min(filterNum, 512)
 * entries of canFilter (CAN_EFF_FLAG added to canId when ide is 4; the mask
 * passed unchanged). filterNum 0 installs an empty list, after which no frame
 * is delivered. Returns 0 when the kernel accepted the list; -1 otherwise,
 * including a null canFilter with a non-zero filterNum.
 */
int can_setFilter(unsigned int canObjId, CanFilter *canFilter, unsigned int filterNum);

/**
 * Writes txMsg as one classic CAN frame (all 8 data bytes, can_dlc = DLC,
 * CAN_EFF_FLAG when IDE is 4). While the transmit queue is full (ENOBUFS) it
 * retries, up to 100 writes with 200 us between them. Returns 16 on success;
 * -1 on any other error (for example a DLC above 8), on a null txMsg, or
 * after 100 ENOBUFS.
 */
int can_send(unsigned int canObjId, CanMsg *txMsg);

/**
 * Reads one frame into rxMsg: CanId masked to 29 bits with IDE = 4 for an
 * extended frame, to 11 bits with IDE = 0 otherwise; DLC and the
 * first DLC data bytes (never more than 8). Remote frames arrive as data
 * frames; RTR and order are never written. Waits while the socket is
 * blocking. Returns 0, or -1 for a failed or short read, a null rxMsg, or an
 * error frame (logged `recv err canId = 0x%x`); on failure rxMsg is
 * untouched.
 */
int can_rcv(unsigned int canObjId, CanMsg *rxMsg);

/**
 * Reads the state of the channel's interface (the name in the table) from
 * the kernel over rtnetlink, whether the channel is open or not: link flags,
 * the CAN controller's state, bit rate, restart delay, error counters and
 * device statistics. Fills every field of *state: fields the interface does
 * not report are 0, and state->state is CAN_BUS_NOT_CAN for an interface
 * that is no CAN controller. Returns 0; -1 for a bad id (logged), with
 * errno EINVAL for a null state or a bad interface name,
 * ENODEV when no interface of that name exists, ETIMEDOUT when the kernel
 * does not answer within about a second, or the error of the netlink socket
 * or reply; *state is then unchanged. Any reply the kernel sends for a link
 * is read whole, also one with many alternative names (up to the kernel's
 * 64 KiB of them): a reply longer than 8 KiB is asked for again and read
 * into a buffer mapped for it. Runs no program, allocates nothing on the
 * heap, and may run in any thread at any time, also beside other calls on
 * the same channel.
 */
int can_get_bus_state(unsigned int canObjId, CanBusState *state);

/**
 * Stores in *when the kernel's receive time (CLOCK_REALTIME, as candump's
 * timestamps) of the last frame that can_rcv returned on the channel since
 * can_init opened it. Returns 0; -1 for a bad id (logged), with errno
 * EINVAL for a null when, EBADF when the channel is closed, or ENOENT when
 * no frame has been read on it since it was opened; *when is then
 * unchanged. It reads the socket's own record of its last frame, so a frame
 * that can_rcv refused (an error frame), one that can_rcv_frame returned or
 * one the application read from the socket itself counts as the last frame
 * too. Follows the rules of
 * can_rcv for concurrency.
 */
int can_rcv_time(unsigned int canObjId, struct timespec *when);

/**
 * Reads one frame into *frame as the kernel delivered it, in the way of
 * can_rcv (it waits while the socket is blocking; the channel's filters
 * apply), but keeps what can_rcv drops: remote frames (remote 1, len the
 * requested length, data all 0), error frames (error 1, id their CAN_ERR_*
 * class bits, data their details; only those asked for with
 * can_set_error_mask arrive), the receive time and the count of frames the
 * kernel dropped at the socket because its queue was full. id is masked to
 * 29 bits for an extended frame, to 11 bits otherwise; data holds the first
 * len bytes (len at most 8) and 0 after them. time is what can_rcv_time then
 * gives ({0, 0} if the kernel has none). dropped counts from can_init on and
 * wraps at 2^32; a frame carries the count as it was when the frame was
 * queued, so a loss after the last queued frame shows on the next one.
 *
 * Returns 0; -1 with errno EINVAL for a channel above 2 (logged as by
 * can_rcv) or a null frame, EBADF for a closed channel, EAGAIN when the
 * socket is non-blocking and no frame waits, EIO for a read shorter than a
 * frame, or the kernel's errno of the read; *frame is then unchanged. Reads
 * with one recvmsg and one ioctl, allocates nothing. Follows the rules of
 * can_rcv for concurrency; do not run it beside can_rcv on the same channel
 * if the times matter, as both move the socket's record of its last frame.
 */
int can_rcv_frame(unsigned int channel, CanFrame *frame);

/**
 * Asks the kernel for error frames of the given CAN_ERR_* classes on the
 * channel's socket (CAN_RAW_ERR_FILTER), replacing the classes asked
 * before; 0 (the state after can_init) asks for none. They are read with
 * can_rcv_frame: can_rcv still refuses each (logged). Returns 0; -1 with
 * errno EINVAL for a channel above 2 (logged) or a mask with bits outside
 * CAN_ERR_MASK, EBADF for a closed channel, or the kernel's errno of the
 * option. Do not run it while can_init or can_DeInit runs on the channel.
 */
int can_set_error_mask(unsigned int channel, uint32_t mask);

#ifdef __cplusplus
}
#endif

#endif /* CAN_BASE_H */
