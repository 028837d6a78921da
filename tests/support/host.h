// The host fixture: a fresh temporary directory that stands for the host,
// with its files read and written byte for byte.
#ifndef KELVORA_TESTS_SUPPORT_HOST_H
#define KELVORA_TESTS_SUPPORT_HOST_H

#include <map>
#include <string>

namespace e2e {

/// Who may reach a host's directory.
enum class Reach {
    owner,     ///< under $TMPDIR (else /tmp), mode 0700
    everyone,  ///< under the system's /tmp, mode 0755: for the program run as other users
};

/// A temporary directory that stands for the host; removed with the object.
class Host {
public:
    explicit Host(Reach reach = Reach::owner);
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
    /// Copies the file at source to relative, with mode; false if it cannot.
    bool copy_in(const std::string& source, const std::string& relative, unsigned mode) const;
    /// Why a user other than the owner cannot reach the directory (a
    /// directory above it that they may not search), or empty.
    std::string why_others_cannot_reach() const;

private:
    std::string dir_;
};

}  // namespace e2e

#endif
