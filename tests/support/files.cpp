// SPDX-License-Identifier: MIT
#include "files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavik::test {

// Small wrappers over the standard streams and std::filesystem, in which writing a file and making
// directories throw on failure, while the others report none.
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
    // A file that did not open gives an iterator already at its end, hence the empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool pathExists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void makeDirs(const std::string &path) { std::filesystem::create_directories(path); }

void removeTree(const std::string &path)
{
    // With an error code, remove_all does not throw for a failed removal.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace tavik::test
