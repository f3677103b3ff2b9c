// SPDX-License-Identifier: MIT
/**
 * @file
 * GPIO: single lines through the kernel's sysfs interface under
 * /sys/class/gpio or, on kernels without it, through the GPIO character
 * devices /dev/gpiochipN; and an input monitor that keeps the last values
 * of a set of input pins.
 *
 * Interface. At the first call of a pin function or of gpio_epoll_init, the
 * library looks for /sys/class/gpio/export: where it exists, every call of
 * the process uses sysfs; where it does not, every call uses the character
 * devices. The choice is made once per process and never changes. The
 * calls, their results and their messages are the same on both.
 *
 * Pin access on sysfs. A pin is the kernel's global GPIO number (pin 17 is
 * the directory gpio17). Each call formats one attribute path, opens the
 * file, performs one write or read and closes it again; no state survives a
 * call, so the pin functions may run in any thread at once. Bytes written
 * carry no line end and no zero byte. A write or read fails only when the
 * system call reports an error (a short count is success). gpio_edge,
 * gpio_direction_set and gpio_val_set do not export the pin: call
 * gpio_export first.
 *
 * Pin access on the character devices. Pins keep the kernel's global
 * numbers, the ones sysfs would use. The library maps them to a chip's line
 * through the ranges that the kernel lists in /sys/kernel/debug/gpio
 * ("gpiochipN: GPIOs A-B", so debugfs must be mounted there and readable by
 * the process, normally root), and checks that /dev/gpiochipN is that chip
 * (its name and line count). Where the kernel lists no range for a pin
 * (or debugfs is missing), every call for it fails with -1: nothing else
 * gives the numbers. gpio_export requests the line for this process, as an
 * input, or as it is when it is already an output (its level stays), with
 * the consumer label "tavik_hal". The process then holds the line until
 * gpio_unexport or its end, and no other process can request it meanwhile
 * (the kernel reports it busy); a child forked without exec shares it, a program started with
 * exec does not. Up to 256 lines are held at once; a further export fails.
 * The other calls work on the held line's request: gpio_edge and
 * gpio_direction_set change its configuration (as on sysfs an output takes
 * no new edge but "none", "out" drives the line low, and a line keeps its
 * edge while it is an output, to detect it once it is an input again),
 * gpio_val_set and gpio_val_get set and read its
 * level, and gpio_direction_get gives `in\n` or `out\n` as the sysfs file
 * reads. What an output keeps once the process has ended is up to the
 * chip's driver. The calls may run in any thread at once; none takes a
 * lock.
 *
 * Diagnostics go to standard output (stdio, so buffered as stdout is):
 * - gpio_edge: `Failed to open gpio edge for writing!\n`,
 *   `Failed to set edge!\n`
 * - gpio_direction_get: `pinnum:%d` on every call, then on failure one of
 *   `invalid para!`, `failed to open gpio direction for reading!`,
 *   `failed to read direction!` (none of them ends the line)
 *
 * The other pin functions print nothing.
 *
 * Input monitor. gpio_epoll_init exports the pins, reads their first values
 * and starts one detached thread that waits on their value files (on the
 * character devices: on copies of the held lines' requests, so that the
 * monitor's stop leaves the lines held). An edge on a watched pin
 * (configured beforehand with gpio_edge) wakes it, and it re-reads every
 * watched pin, printing `fd = %d   ` and `read:%d\n` per pin to standard
 * output; after 500 s without an edge it polls every pin instead. On
 * sysfs the freshly opened value files wake it once at its start as well;
 * a line request signals only the edges that come after it.
 * gpio_val_get_buf and gpio_edge_time answer from memory. The thread runs with every
 * signal blocked, so the application's signals reach the application's own
 * threads. A failed wait is reported on standard error (`epoll_wait:: ...`)
 * and the thread waits again.
 *
 * The monitor never waits for its output. A pin's texts leave as one piece
 * once its read is done (only `fd = %d   ` when there was no read or it
 * failed), through stdout after whatever the application left in its
 * buffer. On a regular file the stream buffers them as usual; on anything
 * else (a pipe, a terminal) the piece is written out at once if the
 * descriptor takes it and what waits before it without blocking, and is
 * dropped whole otherwise, as it is when another thread holds the stream
 * and the descriptor takes nothing (or for more than a millisecond). So a
 * standard output that nobody reads loses lines but never holds up the
 * values or gpio_epoll_exit, and leaves nothing of the monitor's in the
 * buffer for the process's exit to wait on. The flags of descriptors 1 and
 * 2 are left alone; the report of a failed wait follows the same rule on
 * standard error, and leaves its orientation alone, as perror does.
 *
 * Child processes. Every file the module opens (the attribute files during
 * a call, the monitor's value files, epoll instance and stop pipe) is
 * close-on-exec: a program the application starts holds none of them. A
 * child forked without exec has no monitor running: from the first
 * gpio_epoll_init on, a fork handler closes the child's copies of the
 * monitor's descriptors and leaves it idle (gpio_val_get_buf gives -1), so
 * the child may start a monitor of its own; the parent's monitor is not
 * affected, and gpio_epoll_exit in the parent stops it at once whatever the
 * child does. That holds for a fork at any moment, also while another
 * thread starts or stops the monitor: the fork waits until the steps of a
 * start or stop that open or close descriptors are done (a start's
 * registrations at most) and holds new ones off until it has happened, so
 * the child holds none of the monitor's descriptors once fork returns in
 * it. A start or stop in a fork handler does not wait, nor does a fork
 * from within one of the module's calls (a signal handler), whose child may
 * then hold what that call had open. Where the fork handler has not run
 * in a child (a child of a raw clone, which runs none, or an application's
 * own handler registered before the first start, which runs first), the
 * child's first gpio_epoll_init or gpio_epoll_exit closes the copies
 * instead, and gpio_epoll_exit there never stops the parent's monitor;
 * until then gpio_val_get_buf in that child answers from the parent's last
 * values. No descriptor of the module is ever 0, 1 or 2, so the
 * diagnostics of a process that closed its standard streams reach no file.
 *
 * Unloading. Once a monitor has been started, the library stays loaded
 * until the process ends, and dlclose does not unmap it: the detached
 * thread may still be ending in the library's code after gpio_epoll_exit
 * has returned.
 */
#ifndef HAL_IO_H
#define HAL_IO_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- pin access ----------------------------------------------------------- */

/** Makes the pin available: returns 0 at once when /sys/class/gpio/gpioN
 * exists, else writes N to /sys/class/gpio/export and returns 0 if the write
 * succeeded, -1 otherwise. Does not wait for the kernel to create the pin's
 * directory. */
int gpio_export(int pin);

/**
 * Gives the pin back, the reverse of gpio_export. On sysfs: returns 0 at
 * once when /sys/class/gpio/gpioN does not exist, else writes N to
 * /sys/class/gpio/unexport and returns 0 if the write succeeded, -1
 * otherwise; the kernel then removes the pin's directory, and its edge
 * with it. On the character devices: closes this process's request of the
 * line, which the kernel then frees for others, and returns 0 (also when
 * the process did not hold it); what an output drives afterwards is up to
 * the chip's driver. Either way the pin's next call exports it anew where
 * that call would (gpio_val_get, gpio_direction_get).
 *
 * Returns -1 with errno EBUSY, changing nothing, while the input monitor
 * watches the pin (from gpio_epoll_init until gpio_epoll_exit): its value
 * file would vanish, or its copy of the request would keep the line busy.
 * After gpio_epoll_exit the monitor's thread may still hold that copy for
 * a moment, so on the character devices the kernel may report the line
 * busy to another process until the thread has ended.
 *
 * Not while another thread of the process calls any function for the same
 * pin, or gpio_epoll_init with it: on the character devices that call
 * could use the released request's descriptor number, which the process
 * may already have reused for another file. Calls for other pins may run
 * at any time.
 */
int gpio_unexport(int pin);

/** Writes the edge on which the value file notifies: 0 "none", 1 "rising",
 * 2 "falling", 3 "both". Returns 0, or -1 when the edge file cannot be
 * opened or written (with a message) or, silently and without touching any
 * file, when edge is outside 0..3. The kernel refuses edges on output lines. */
int gpio_edge(int pin, int edge);

/** Writes "in" for dir 0 and "out" for any other dir. Returns 0 or -1. */
int gpio_direction_set(int pin, int dir);

/**
 * Exports the pin and reads up to size bytes of its direction file into dir,
 * exactly as read. The kernel gives `in\n` or `out\n`; no zero byte is
 * added and bytes past those read keep their contents, so clear the buffer
 * first to get a string. Returns 0, or -1 for a null dir, size below 1,
 * pinnum outside 0..200, a failed export, or a file that cannot be opened or
 * read.
 */
int gpio_direction_get(int pinnum, char *dir, int size);

/** Writes "0" for value 0 and "1" for any other value. Returns 0 or -1; the
 * kernel refuses values on input lines. */
int gpio_val_set(int pin, int value);

/** Reads the pin's level: 0 or 1. The value file is parsed like atoi (leading
 * blanks, a sign, digits; at most 4 bytes), and any number other than 0 or 1
 * gives -1, as does a failure. A value file that cannot be opened makes it
 * export the pin and try once more. */
int gpio_val_get(int pin);

/* --- input monitor ------------------------------------------------------- */

/** One pin for the monitor to watch. */
typedef struct gpio_io_set_s {
    int pin;    /* kernel GPIO number */
    int filter; /* kept for the application; the monitor ignores it */
} gpio_io_set_t;

/**
 * Registers the io_num pins of set, in order, and starts the monitor
 * thread. A pin that cannot be exported or whose value file cannot be
 * opened is left out silently, as is every pin once the record is full
 * (GPIO_EPOLL_CAPACITY entries, hal_io_record.h); a pin named twice gets two
 * entries. A pin whose first read fails is watched with the
 * value -1. Set direction and edge first: the monitor changes neither.
 *
 * Returns 0 when the thread has started (also with no pin registered), -1
 * when the epoll instance, the pipe through which gpio_epoll_exit wakes the
 * thread, the thread or the fork handler (see Child processes above) cannot
 * be created, for a null set with io_num above 0, and while a monitor
 * thread still exists (one monitor per process: after
 * gpio_epoll_exit the old thread ends within moments, and a new start may be
 * refused until it has). Do not call it concurrently with gpio_epoll_exit.
 *
 * When only the thread cannot be created, the registered pins keep their
 * first values for gpio_val_get_buf until gpio_epoll_exit or the next start
 * releases them; a retried start registers its pins anew, never twice.
 */
int gpio_epoll_init(gpio_io_set_t *set, int io_num);

/** The last value of a watched pin, 0 or 1 (from the first entry of a pin
 * named twice); -1 when the monitor is stopped or stopping, the pin is not
 * watched, or its last reading failed. No system call; safe from any
 * thread while the monitor runs. */
int gpio_val_get_buf(int pin);

/**
 * The time of the last edge the monitor saw on a watched pin (its first
 * entry), CLOCK_MONOTONIC. On the character devices it is the kernel's
 * stamp of the line's last edge event; on sysfs, the moment the monitor
 * read the value after a wake-up that named the pin's value file, or read
 * a level other than the one before (an edge that came while the monitor
 * was reading other pins wakes nothing once read). Returns
 * 0 and fills *ts; -1 with errno EINVAL for a null ts, ENOENT for a watched
 * pin on which the monitor has seen no edge since gpio_epoll_init, ESRCH
 * for a pin it does not watch (or when it is stopped or stopping). The
 * time and the value of gpio_val_get_buf are separate words: just after an
 * edge, one may show before the other. No system call, no lock; safe from
 * any thread.
 */
int gpio_edge_time(int pin, struct timespec *ts);

/** Asks the monitor thread to stop and returns 0 without waiting for it
 * (only for a fork that another thread has under way, see Child processes
 * above). The thread wakes at once, closes every descriptor it holds and
 * ends. Only the process that started the monitor can stop it: called in a
 * child whose fork handler has not run, it closes the child's copies and
 * leaves the parent's monitor running. */
int gpio_epoll_exit(void);

/** The monitor thread's entry, started by gpio_epoll_init; the start argument
 * is the number of registered entries that the thread releases at its stop.
 * Not for direct use. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier): the exported entry's fixed name */
void *__gpio_run_thread(void *arg);

struct gpio_epoll_properiy_s;
/** The monitor's record, defined with its fixed layout and its capacity in
 * hal_io_record.h; read it only with whole-word atomic loads while the
 * thread runs. */
extern struct gpio_epoll_properiy_s g_epoll;

/** The GPIO chip character devices, "/dev/gpiochip0" to "/dev/gpiochip5"
 * (entry n names chip n); the library itself does not use them. */
extern const char *g_gpio_chip_path[6];

#ifdef __cplusplus
}
#endif

#endif /* HAL_IO_H */
