#include "wrapper/wrapper.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/door_config.h"
#include "wrapper/bridge.h"
#include "wrapper/exit_status.h"
#include "wrapper/sysop_syslog.h"

namespace wrapper {

namespace {

constexpr const char* me = "kelvora-door";
constexpr const char* default_configuration = "/etc/kelvora.conf";

constexpr const char* usage_text = "usage: kelvora-door [--connect HOST:PORT] ACCOUNT, or kelvora-door --login";

constexpr const char* help_text =
    "Usage: kelvora-door [--connect HOST:PORT] ACCOUNT\n"
    "       kelvora-door --login\n"
    "Runs the kelvora door for one caller of a BBS host, with the settings of\n"
    "/etc/kelvora.conf (or of the file KELVORA_CONF names).\n"
    "\n"
    "  ACCOUNT             the caller's account, as the host names it\n"
    "  --connect HOST:PORT run the door on a connection to a host that listens\n"
    "  --login             the caller is the user running it (also as a login shell)\n"
    "  --help, --version   print this, or the version, and exit\n"
    "\n"
    "Exit status: 2 bad arguments or a refused account, 3 a configuration error,\n"
    "4 the home directory could not be made, 5 no connection to the host,\n"
    "127 kelvora not found; otherwise that of kelvora. See kelvora-door(1).\n";

constexpr const char* version_text = "kelvora-door " KELVORA_VERSION "\n";

void say(const std::string& text) {
    std::string line = std::string(me) + ": " + text + "\n";
    (void)!::write(2, line.data(), line.size());
}

// The caller is told, and so is the sysop, who is the one to mend it.
[[noreturn]] void fail(int status, const std::string& text) {
    say(text);
    send_to_sysop_log(std::string(me) + ": " + text);
    std::exit(status);
}

[[noreturn]] void usage() {
    say(usage_text);
    std::exit(exit_refused);
}

// The account owns entries, as the door would keep them, and names a
// directory: it must not lead anywhere else, nor pass for an option.
void check_account(const std::string& account) {
    std::string refused = door_config::account_refusal(account);
    if (!refused.empty()) fail(exit_refused, refused);
    if (!door_config::names_home(account) || account[0] == '-')
        fail(exit_refused, "refused the account \"" + account +
                               "\": it may not be empty, \".\" or \"..\", hold \"/\" or start with \"-\"");
}

struct Target {
    std::string host, port;
};

// Only a host name or IPv4 address and a port.
Target check_target(const std::string& connect) {
    Target target;
    std::size_t colon = connect.rfind(':');
    if (colon != std::string::npos) {
        target.host = connect.substr(0, colon);
        target.port = connect.substr(colon + 1);
    }
    const std::string& host = target.host;
    if (host.empty() || host[0] == '-' ||
        host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
        fail(exit_refused, "--connect wants HOST:PORT, a host name or IPv4 address and a port: \"" + connect + "\"");
    const std::string& port = target.port;
    unsigned number = 0;
    for (char c : port)
        number = c >= '0' && c <= '9' && number <= 65535 ? number * 10 + static_cast<unsigned>(c - '0') : 65536;
    if (port.empty() || port.size() > 5 || number < 1 || number > 65535)
        fail(exit_refused, "--connect wants a port from 1 to 65535: \"" + connect + "\"");
    return target;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_executable_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

door_config::Settings read_configuration(const std::string& conf, door_config::Trust trust) {
    door_config::Read read = door_config::read_file(conf, ::geteuid(), trust);
    switch (read.outcome) {
        case door_config::Read::missing:
            fail(exit_configuration, "no configuration file " + conf + " (set KELVORA_CONF to use another)");
        case door_config::Read::unreadable: fail(exit_configuration, "cannot read the configuration file " + conf);
        case door_config::Read::refused:
            fail(exit_configuration, door_config::refusal_text(conf, read.refusals.front()));
        case door_config::Read::read: break;
    }
    door_config::Settings settings;
    std::vector<door_config::Problem> problems = door_config::parse(read.bytes, settings);
    if (!problems.empty()) fail(exit_configuration, door_config::problem_text(conf, problems.front()));
    return settings;
}

// By default the program installed beside this one, else the one in PATH.
std::string find_program(const door_config::Settings& settings, const std::string& conf) {
    if (!settings.program.empty()) {
        if (!is_executable_file(settings.program))
            fail(exit_not_found, settings.program + " (program = in " + conf + ") is not an executable file");
        return settings.program;
    }
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string here(self, static_cast<std::size_t>(n));
        std::string beside = here.substr(0, here.find_last_of('/') + 1) + "kelvora";
        if (is_executable_file(beside)) return beside;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/kelvora";
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    fail(exit_not_found, "kelvora is not in PATH; name it with \"program = \" in " + conf);
}

void make_home(const door_config::Settings& settings, const std::string& account) {
    std::string home = settings.users + "/" + account;
    if (is_directory(home)) return;
    if (!is_directory(settings.users)) fail(exit_home, "the users directory " + settings.users + " does not exist");
    // Another node may make it meanwhile.
    if (::mkdir(home.c_str(), 0777) != 0 && !is_directory(home))
        fail(exit_home, "could not create the home directory: mkdir: cannot create directory '" + home +
                            "': " + std::strerror(errno));
}

// Given in the file, they hold over what the environment says.
unsigned pass_settings(const door_config::Settings& settings) {
    ::setenv("WAFFLE", settings.waffle.c_str(), 1);
    if (!settings.charset.empty()) ::setenv("KELVORA_CHARSET", settings.charset.c_str(), 1);
    if (!settings.idle.empty()) ::setenv("KELVORA_IDLE_SECONDS", settings.idle.c_str(), 1);
    const char* idle = std::getenv("KELVORA_IDLE_SECONDS");
    unsigned seconds = 0;
    if (idle && !door_config::idle_seconds_named(idle, seconds)) seconds = 0;
    return seconds;
}

}  // namespace

}  // namespace wrapper

int wrapper_main(int argc, char** argv) {
    using namespace wrapper;
    // A login shell is started with a name that begins with "-".
    bool login = argc > 0 && argv[0] && argv[0][0] == '-';
    std::string account, connect;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(help_text, stdout);
        return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::fputs(version_text, stdout);
        return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
    }
    if (login) {
        if (!args.empty()) usage();
    } else if (args.size() == 1 && args[0] == "--login") {
        login = true;
    } else if (args.size() == 3 && args[0] == "--connect") {
        connect = args[1];
        account = args[2];
    } else if (args.size() == 1 && args[0] != "--connect") {
        account = args[0];
    } else {
        usage();
    }
    ::unsetenv("KELVORA_DOOR_ACCOUNT");

    if (login) {
        // Whoever logged in, by the real user id: never what the environment says.
        const passwd* user = ::getpwuid(::getuid());
        if (user && user->pw_name)
            account = user->pw_name;
        else
            fail(exit_refused, "no account has the user id " + std::to_string(::getuid()));
    }
    check_account(account);
    Target target;
    if (!connect.empty()) target = check_target(connect);

    const char* from_environment = std::getenv("KELVORA_CONF");
    std::string conf = from_environment && *from_environment ? from_environment : default_configuration;
    door_config::Settings settings =
        read_configuration(conf, login ? door_config::Trust::root_alone : door_config::Trust::root_or_runner);
    if (login && (::getuid() == 0 || ::geteuid() == 0) && !settings.allow_root)
        fail(exit_refused, "refused to run the door as root for the login " + account +
                               ": the list and the homes would become root's; log in as the caller's own user, "
                               "or set \"allow_root = yes\" in " +
                               conf);
    std::string program = find_program(settings, conf);
    if (settings.make_home) make_home(settings, account);
    unsigned idle_seconds = pass_settings(settings);

    std::vector<char*> door_argv = {const_cast<char*>(program.c_str()), const_cast<char*>(settings.list.c_str()),
                                    const_cast<char*>(account.c_str()), nullptr};
    if (connect.empty()) {
        ::execv(program.c_str(), door_argv.data());
        fail(exit_not_found, "cannot run " + program + ": " + std::strerror(errno));
    }
    std::string why;
    Fd connection = connect_to(target.host, target.port, why);
    if (!connection.ok()) fail(exit_no_connection, "cannot connect to " + connect + ": " + why);
    if (settings.bridge_pty) {
        ::signal(SIGPIPE, SIG_IGN);
        int status = run_on_pty(std::move(connection), door_argv.data(), idle_seconds, why);
        if (status < 0) fail(exit_not_found, why);
        return status;
    }
    exec_on_connection(std::move(connection), door_argv.data());
    fail(exit_not_found, "cannot run " + program + ": " + std::strerror(errno));
}
