// The host fixture: a fresh temporary directory that stands for the host,
// with its files read and written byte for byte.
#ifndef KELVORA_TESTS_SUPPORT_HOST_H
#define KELVORA_TESTS_SUPPORT_HOST_H

#include <map>
#include <string>

namespace e2e {

/// A temporary directory that stands for the host; removed with the object.
class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    void write(const std::string& relative, const std::string& bytes) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void mkdir(const std::string& relative) const;
    /// Every regular file below the directory, by relative path.
    std::map<std::string, std::string> files() const;

private:
    std::string dir_;
};

}  // namespace e2e

#endif
