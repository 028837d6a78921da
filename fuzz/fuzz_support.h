// What the fuzz targets share: a private temporary directory and file writes.
#ifndef KELVORA_FUZZ_SUPPORT_H
#define KELVORA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

/// A directory of this process's own, made on first use and removed at exit.
const std::string& scratch_dir();
/// scratch_dir() + "/" + name.
std::string scratch(const std::string& name);

/// Replaces the file at path with bytes; aborts when it cannot.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

/// Removes everything below dir, keeping dir itself.
void empty_dir(const std::string& dir);

/// Stops the run with a message: a broken invariant is a finding.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string());

}  // namespace fuzz

#define FUZZ_CHECK(condition, detail)                         \
    do {                                                      \
        if (!(condition)) ::fuzz::fail(#condition, (detail)); \
    } while (0)

#endif
