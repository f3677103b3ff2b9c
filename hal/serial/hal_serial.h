// SPDX-License-Identifier: MIT
/**
 * @file
 * Serial ports: an object over a tty device with its line settings (speed,
 * data bits, parity, stop bits), timed block reads that repair the port after
 * a timeout or a broken device, and writes that wait until the data has left.
 *
 * Typical use:
 * @code
 *   SerialPort port = serial_create("/dev/ttyS1", 115200, 8, 'N', 1);
 *   serial_settimeout(port, 500);      // wait up to 500 ms for a response
 *   serial_set_bytetimeout(port, 20);  // and up to 20 ms between its bytes
 *   if (serial_open(port)) {
 *       serial_write(port, request, 0, requestLen);
 *       n = serial_readbytes(port, reply, replyLen - 1, SERIAL_MSG_CONFIRMATION);
 *       serial_close(port);
 *   }
 *   serial_destroy(port);
 * @endcode
 *
 * Concurrency: no locks. One object serves one thread at a time (the timeout
 * setters included); different objects are independent.
 *
 * Child processes: an open port's descriptor is close-on-exec, so no program
 * the application starts holds the device. A child forked without exec
 * shares it with the parent (close the object there, or exec). The
 * descriptor is never 0, 1 or 2, so what a process that closed its
 * standard streams prints never goes out on the line.
 */
#ifndef HAL_SERIAL_H
#define HAL_SERIAL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Handle of a serial-port object; the record behind it is private. */
typedef struct sSerialPort *SerialPort;

/** Cause of an object's last failure (serial_getlasteError). */
typedef enum {
    SERIAL_PORT_ERROR_NULL_HANDLE = -1,     /* serial_getlasteError(NULL): no object */
    SERIAL_PORT_ERROR_NONE = 0,             /* at creation; reset by every read and write that starts */
    SERIAL_PORT_ERROR_INVALID_ARGUMENT = 1, /* open: the line settings could not be applied */
    SERIAL_PORT_ERROR_INVALID_BAUDRATE =
        2,                             /* open: rate not supported (9600 used), not taken, or not storable */
    SERIAL_PORT_ERROR_OPEN_FAILED = 3, /* open: the device did not open */
    SERIAL_PORT_ERROR_SELECT_FAILED = 4, /* read: the wait failed, ran out of time or was refused */
    SERIAL_PORT_ERROR_READ_FAILED = 5,   /* read: end of file after the wait reported data */
    SERIAL_PORT_ERROR_DRAIN_TIMEOUT = 6, /* write: the output did not leave in time; the rest discarded */
    SERIAL_PORT_ERROR_UNKNOWN = 99       /* never set */
} SerialPortError;

/** Read kinds: they differ only when the response timeout is 0. Any value
 * other than 0 acts as SERIAL_MSG_CONFIRMATION. */
typedef enum {
    SERIAL_MSG_INDICATION = 0,  /* zero response timeout: fail at once, without a wait or a read */
    SERIAL_MSG_CONFIRMATION = 1 /* zero response timeout: take what is queued, without waiting */
} SerialMsgType;

/**
 * Creates a closed object for the tty device at interfaceName, a path of at
 * most 99 characters, which the object copies. baudRate is one of 110, 300,
 * 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
 * 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000,
 * 3000000, 3500000, 4000000 (any other opens at 9600, see serial_open; not
 * every UART runs the higher ones); dataBits 5, 6 or 7, anything else means 8;
 * parity exactly 'N' for none, 'E' for even, any other character (also 'n'
 * and 'e') for odd; stopBits 1, anything else means 2. Nothing is checked
 * or opened here. Starts with a response timeout of 100 ms, an inter-byte
 * timeout of 20 ms and diagnostics off.
 * Returns NULL when interfaceName is NULL or too long, or memory runs out.
 */
SerialPort serial_create(const char *interfaceName, int baudRate, uint8_t dataBits, char parity,
                         uint8_t stopBits);

/** Frees the object; NULL does nothing. It does not close the device: close
 * an open object first. The handle is invalid afterwards. */
void serial_destroy(SerialPort self);

/**
 * Opens the device (non-blocking, not as controlling terminal) and programs
 * it: the speed, the character format, raw input and output without echo,
 * signal characters or software flow control, reads that return at once
 * with what is queued. Every byte arrives as sent, whatever a previous
 * program or the kernel left: the input translations ICRNL, INLCR, IGNCR,
 * ISTRIP, IUCLC and PARMRK are cleared (a tty starts with ICRNL, which turns
 * each 0x0D into 0x0A). The parity is the one asked for, whatever a
 * previous program left: mark or space parity (CMSPAR) is cleared, so 'E'
 * is even and any other character but 'N' odd. Hardware flow control and
 * HUPCL keep the device's values.
 * An open object is closed first and opened anew.
 * Returns true when the device is open and programmed. On an unsupported
 * rate it still opens, at 9600 bit/s, and sets SERIAL_PORT_ERROR_INVALID_BAUDRATE;
 * serial_getbaudrate keeps the asked rate. The speed is read back from the
 * driver after it is applied: a rate of the list that the UART cannot run
 * (a 16550 with a base rate of 115200 at 230400, say), which the driver
 * answers by keeping another, also opens and sets
 * SERIAL_PORT_ERROR_INVALID_BAUDRATE, and serial_getbaudrate then gives the
 * rate the line runs at (0 for one outside the list); a later open asks for
 * that rate. A success leaves lastError as it was. Returns false, closed, with lastError
 * SERIAL_PORT_ERROR_OPEN_FAILED when the device does not open, SERIAL_PORT_ERROR_INVALID_BAUDRATE when the
 * speed cannot be stored, SERIAL_PORT_ERROR_INVALID_ARGUMENT when the device
 * is no terminal or refuses the settings. Returns false for NULL.
 */
bool serial_open(SerialPort self);

/** Closes the device if the object is open; a closed object or NULL is left
 * alone. lastError is not touched. */
void serial_close(SerialPort self);

/** The rate given at creation, or the one the line runs at after an open
 * whose driver did not take it (see serial_open); -1 for NULL. */
int serial_getbaudrate(SerialPort self);

/** Discards the device's unread input and unsent output. A closed object or
 * NULL does nothing; lastError is not touched. */
void serial_discardinbuffer(SerialPort self);

/** Sets the response timeout, in ms: the longest wait for the first bytes of
 * a read. 0 makes reads look only at what is queued (or fail at once, see
 * SerialMsgType); a negative value makes every read's wait fail (EINVAL).
 * NULL does nothing. */
void serial_settimeout(SerialPort self, int timeout);

/** Sets the inter-byte timeout, in ms: the longest gap after a read that
 * leaves bytes outstanding. Values of 0 or below are ignored. NULL does
 * nothing. */
void serial_set_bytetimeout(SerialPort self, int timeout);

/** Turns the diagnostics of reads on (nonzero) or off (0): each byte read as
 * `<%.2X>` on standard output, and a line on standard error for each signal
 * that interrupts a wait. NULL does nothing. */
void serial_set_debug(SerialPort self, int debug);

/** lastError; SERIAL_PORT_ERROR_NULL_HANDLE (-1) for NULL. */
SerialPortError serial_getlasteError(SerialPort self);

/**
 * Collects exactly want_size + 1 bytes (one more than want_size) into msg,
 * which must have room for them. The first bytes may take up to the response
 * timeout, each later gap up to the inter-byte timeout. Blocks the caller.
 * Returns want_size + 1 on success. Returns -1 without touching errno or
 * lastError when self or msg is NULL or want_size is not in 1..INT_MAX-1.
 * Otherwise -1, with errno telling the cause and lastError:
 * - ETIMEDOUT, SELECT_FAILED: nothing arrived in time; after a sleep of the
 *   response timeout both queues are discarded. With SERIAL_MSG_INDICATION
 *   and a zero response timeout: at once, nothing read or discarded.
 * - EBADF, SELECT_FAILED: the descriptor was broken; the object is reopened.
 * - ECONNRESET, READ_FAILED (or the reopen's error): end of file; reopened.
 * - ECONNRESET, ECONNREFUSED or EBADF from read, NONE (or the reopen's
 *   error): reopened.
 * - EMFILE, SELECT_FAILED: the descriptor is 1024 or above, beyond what the
 *   wait can watch; nothing read or discarded.
 * - any other errno of the wait (SELECT_FAILED) or of read (NONE): no repair.
 *
 * A reopen that fails leaves the object closed; later reads then time out.
 * Bytes collected before a failure stay in msg; their count is not reported.
 * Signals do not end the wait: it goes on with the time left.
 */
int serial_readbytes(SerialPort self, uint8_t *msg, int want_size, int msg_type);

/**
 * Writes the bufSize bytes at buffer + startPos with one write call, then
 * waits until the device has sent them, at most for the time that the
 * queued bytes need at the line's speed (10 bits a byte at the speed the
 * device runs at) plus the response timeout. Returns write's result: the
 * count written (possibly short, the descriptor is non-blocking) or -1 with
 * write's errno; lastError becomes SERIAL_PORT_ERROR_NONE.
 *
 * When the bytes have not left within that time (the peer holds hardware
 * flow control off, or does not take bytes), returns -1 with errno
 * ETIMEDOUT (or the failed write's errno) and lastError
 * SERIAL_PORT_ERROR_DRAIN_TIMEOUT; the output still queued in the device is
 * discarded, so that the next write does not wait behind it, and how much of
 * the block went out is not known.
 *
 * Returns -1 and does nothing else when self or buffer is NULL, startPos is
 * negative or bufSize is 0 or less. A closed object gives -1 with EBADF.
 */
int serial_write(SerialPort self, uint8_t *buffer, int startPos, int bufSize);

#ifdef __cplusplus
}
#endif

#endif
