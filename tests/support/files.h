// SPDX-License-Identifier: MIT
// Whole files: laying out sysfs trees and tools, reading back what a call
// wrote or a daemon logged.
#pragma once

#include <string>

namespace tavik::test {

// Replaces the file's content; throws when it cannot be written.
void writeFile(const std::string &path, const std::string &content);
// The file's content; empty when it cannot be read.
std::string readFile(const std::string &path);
bool pathExists(const std::string &path);
void makeDirs(const std::string &path);
// Removes path and everything below it, if there is anything.
void removeTree(const std::string &path);

} // namespace tavik::test
