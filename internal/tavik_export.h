// SPDX-License-Identifier: MIT
/* Marks a definition as part of the library's exported C ABI. Everything
 * else is built with hidden visibility. Private to the library's sources. */
#ifndef TAVIK_EXPORT_H
#define TAVIK_EXPORT_H

#define TAVIK_EXPORT __attribute__((visibility("default")))

#endif
