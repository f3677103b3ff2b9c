/* SPDX-License-Identifier: MIT */
/*
 * What the serial object and tavik-serial must agree on, in one place for
 * both: the library's sources (C++) and the tool (C11) include it. Plain
 * data and macros only, so that it stays constant data in either language.
 */
#ifndef TAVIK_SERIAL_LINE_H
#define TAVIK_SERIAL_LINE_H

/* The rates the object programs, in bit/s, each with its termios speed
 * B<rate>; any other opens at 9600 (hal_serial.h lists them). */
#define TAVIK_SERIAL_RATES(X) \
    X(110)                    \
    X(300)                    \
    X(600)                    \
    X(1200)                   \
    X(2400)                   \
    X(4800)                   \
    X(9600)                   \
    X(19200)                  \
    X(38400)                  \
    X(57600)                  \
    X(115200)                 \
    X(230400)                 \
    X(460800)                 \
    X(500000)                 \
    X(576000)                 \
    X(921600)                 \
    X(1000000)                \
    X(1152000)                \
    X(1500000)                \
    X(2000000)                \
    X(2500000)                \
    X(3000000)                \
    X(3500000)                \
    X(4000000)

/* A byte's time on the line: start bit, 8 data bits, stop bit. A write's
 * drain waits for the bytes' time at this count plus the response timeout;
 * tavik-serial bounds its own waits for a write the same way. */
enum { TAVIK_SERIAL_BITS_PER_BYTE = 10 };

/*
 * The read diagnostics' echo of each byte read, printed on standard output
 * while serial_set_debug is on (serial_port_linux.cpp, printBytes). The
 * object reports no count for a read that a gap ended, so tavik-serial
 * counts this echo (tavik-serial.c, takeEcho): the format and its parser
 * below must stay each other's inverse.
 */
#define TAVIK_SERIAL_ECHO_OPEN "<"
#define TAVIK_SERIAL_ECHO_CLOSE ">"
#define TAVIK_SERIAL_ECHO_FORMAT TAVIK_SERIAL_ECHO_OPEN "%.2X" TAVIK_SERIAL_ECHO_CLOSE
enum { TAVIK_SERIAL_ECHO_DIGITS = 2, TAVIK_SERIAL_ECHO_SIZE = 1 + TAVIK_SERIAL_ECHO_DIGITS + 1 };

/* The byte that the echo at e (TAVIK_SERIAL_ECHO_SIZE characters) stands
 * for; -1 when it is no echo of a byte. */
static inline int tavik_serial_echoed_byte(const char *e)
{
    int value = 0;
    if (e[0] != TAVIK_SERIAL_ECHO_OPEN[0] || e[TAVIK_SERIAL_ECHO_SIZE - 1] != TAVIK_SERIAL_ECHO_CLOSE[0])
        return -1;
    for (int i = 1; i <= TAVIK_SERIAL_ECHO_DIGITS; ++i) {
        const char c = e[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

#endif
