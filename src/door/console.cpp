#include "door/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "list/cp437.h"

namespace console {
namespace {

constexpr std::size_t input_capacity = std::size_t{64} * 1024;
constexpr std::size_t output_flush_size = std::size_t{64} * 1024;

// How long the rest of an escape sequence may take to follow its ESC, and
// the most bytes one sequence may hold.
constexpr int sequence_wait_ms = 50;
constexpr std::size_t sequence_max = 32;

unsigned char input[input_capacity];
std::size_t input_pos = 0;
std::size_t input_end = 0;
// The input has ended; keys already read are still taken.
bool input_gone = false;
// The last key was a CR: a LF or NUL read next belongs to that Enter.
bool after_cr = false;

std::string output;
bool output_dead = false;

Charset caller_charset = Charset::cp437;
unsigned idle_limit_seconds = 0;

struct termios original_mode;
volatile sig_atomic_t terminal_changed = 0;
bool started = false;
end_handler on_end = nullptr;

// Where the caller's output goes while an idle limit holds: writes that
// never wait, so that a line that stops taking output cannot outlast the
// limit. O_NONBLOCK belongs to an open file description, which fd 1 may
// share with the host (or with fd 0), and a host that finds its own
// descriptor non-blocking may fail its reads and writes. So a socket is
// sent to with MSG_DONTWAIT, and a terminal or pipe gets a description of
// its own, opened again through /proc; only where neither can be had is
// fd 1's own flag set, for the session alone (the host waits for its door
// meanwhile): it is put back on every way out, a stop included, and reads
// of fd 0 take EAGAIN in their stride.
enum class Writer { unprepared, blocking, socket, nonblocking };
Writer writer = Writer::unprepared;
int writer_fd = STDOUT_FILENO;
// fd 1's flags as they were, when the session set O_NONBLOCK on them.
volatile sig_atomic_t stdout_flags_changed = 0;
int stdout_flags = 0;

// The last bytes the caller was sent, from the start of a line: what a
// redraw shows after the program was stopped and taken up again.
std::string shown;
constexpr std::size_t shown_kept = std::size_t{32} * 1024;
volatile sig_atomic_t resumed = 0;

// Raw mode, and what is put back, never wait for queued output: it was
// processed as it was written, and a line that no one reads must not hold
// the program. Never TCSAFLUSH, which would throw away keys typed ahead. A
// hung-up terminal refuses with EIO; there is nothing left to restore.
// Async-signal-safe.
void set_mode(const struct termios& mode) {
    while (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == -1 && errno == EINTR) {
    }
}

struct termios raw_of(const struct termios& mode) {
    struct termios raw_mode = mode;
    raw_mode.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw_mode.c_oflag &= ~OPOST;
    raw_mode.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw_mode.c_cc[VMIN] = 1;
    raw_mode.c_cc[VTIME] = 0;
    return raw_mode;
}

// Gives the terminal and fd 1 back as they were found. Async-signal-safe.
void give_back() {
    if (terminal_changed) set_mode(original_mode);
    if (stdout_flags_changed) ::fcntl(STDOUT_FILENO, F_SETFL, stdout_flags);
}

void restore_terminal() {
    give_back();
    terminal_changed = 0;
    stdout_flags_changed = 0;
}

// Appends CP437 text to the output in the caller's set.
void queue(const char* data, std::size_t size) {
    if (caller_charset == Charset::cp437)
        output.append(data, size);
    else
        cp437::to_utf8_keeping_ascii(std::string_view(data, size), output);
}

// Queues text, every "\n" as CR LF, each piece through put.
template <class Put>
void queue_lines(std::string_view text, Put put) {
    std::size_t start = 0;
    for (;;) {
        const void* found = text.size() > start ? std::memchr(text.data() + start, '\n', text.size() - start) : nullptr;
        if (!found) {
            put(text.data() + start, text.size() - start);
            break;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        put(text.data() + start, at - start);
        output.append("\r\n", 2);
        start = at + 1;
    }
    if (output.size() >= output_flush_size) flush();
}

bool write_to_caller(const char* data, std::size_t size);

void on_exit_flush_and_restore() {
    // Best effort: the caller may already be gone.
    if (!output_dead) write_to_caller(output.data(), output.size());
    output.clear();
    restore_terminal();
}

// Every signal whose default ends the process ends it by that signal, the
// terminal restored first. A fault's signal comes again as its instruction
// is retried, then to its default.
void on_fatal_signal(int signal_number) {
    give_back();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void on_stop_signal(int);

void catch_stop() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a wait for a key returns to redraw the screen.
    sigaction(SIGTSTP, &action, nullptr);
}

// A stop gives the terminal back for as long as it lasts, as a shell's
// job control expects, and takes it raw again as the program goes on: from
// the terminal as it then is, which a user may have set meanwhile.
void on_stop_signal(int) {
    int saved_errno = errno;
    bool had_terminal = terminal_changed;
    give_back();
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(SIGTSTP);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    catch_stop();
    // Taken up in the background, the program must not take the terminal
    // from the job that has it; a terminal that is not its controlling one
    // has no foreground to ask.
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (had_terminal && (foreground == getpgrp() || (foreground < 0 && errno == ENOTTY)) &&
        tcgetattr(STDIN_FILENO, &original_mode) == 0) {
        set_mode(raw_of(original_mode));
        resumed = 1;
    } else {
        terminal_changed = 0;
    }
    if (stdout_flags_changed) ::fcntl(STDOUT_FILENO, F_SETFL, stdout_flags | O_NONBLOCK);
    errno = saved_errno;
}

// The catchable signals whose default ends the process, but SIGPIPE and
// SIGXFSZ, which the program ignores to see the failed write instead; and
// the real-time ones besides.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// A signal that a runtime already handles (a sanitizer's crash report, a
// fuzzer's timer) stays its own; no program is started with a handler, so
// the door's own signals are all taken.
void catch_ending(int signal_number, const struct sigaction& action) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0) return;
    bool handled = (old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (!handled || old.sa_handler == on_fatal_signal) sigaction(signal_number, &action, nullptr);
}

void catch_signals() {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigfillset(&action.sa_mask);
    for (int signal_number : ending_signals) catch_ending(signal_number, action);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) catch_ending(signal_number, action);
    catch_stop();
}

// The caller has pressed no key for the idle limit: the session ends as
// at the end of input, but in good order.
[[noreturn]] void end_idle() {
    char line[96];
    std::snprintf(line, sizeof line, "\nNo key for %u second%s: the session ends\n", idle_limit_seconds,
                  idle_limit_seconds == 1 ? "" : "s");
    print(line);
    flush();
    end(door_exit::done);
}

using Clock = std::chrono::steady_clock;

Clock::time_point idle_deadline() { return Clock::now() + std::chrono::seconds(idle_limit_seconds); }

// Waits until fd is ready for events (or in error, which the read or write
// then reports); false when the deadline passes first.
bool ready_before(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        constexpr long long longest_poll_ms = 1000LL * 60 * 60;
        long long left = longest_poll_ms;
        if (deadline != Clock::time_point::max()) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
        }
        pollfd ready{fd, events, 0};
        int n = ::poll(&ready, 1, static_cast<int>(left < longest_poll_ms ? left : longest_poll_ms));
        // Taken up after a stop: the caller wants the screen back at once.
        if (n > 0 || (n < 0 && (errno != EINTR || resumed))) return true;
    }
}

void redraw_if_resumed();

// Waits until input is there to read (or has ended), at most the idle
// limit; ends the program when that passes first. A stop and its SIGCONT
// meanwhile redraw the screen, and the wait begins again.
void wait_for_input() {
    redraw_if_resumed();
    if (idle_limit_seconds == 0) return;
    for (;;) {
        bool ready = ready_before(STDIN_FILENO, POLLIN, idle_deadline());
        if (!resumed) {
            if (!ready) end_idle();
            return;
        }
        redraw_if_resumed();
    }
}

// Chooses how writes to the caller never wait (see writer above).
void prepare_writer() {
    if (writer != Writer::unprepared) return;
    writer = Writer::blocking;
    struct stat info;
    if (::fstat(STDOUT_FILENO, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return;
    if (S_ISSOCK(info.st_mode)) {
        writer = Writer::socket;
        return;
    }
    int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat again;
    if (own >= 0 && ::fstat(own, &again) == 0 && again.st_dev == info.st_dev && again.st_ino == info.st_ino &&
        again.st_rdev == info.st_rdev) {
        writer_fd = own;
        writer = Writer::nonblocking;
        return;
    }
    if (own >= 0) ::close(own);
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) return;
    if (!(flags & O_NONBLOCK)) {
        stdout_flags = flags;
        stdout_flags_changed = 1;
        if (::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
            stdout_flags_changed = 0;
            return;
        }
    }
    writer = Writer::nonblocking;
}

// Writes to the caller, in whatever pieces the line takes. With an idle
// limit, a line that takes no byte for that long is a caller gone, as a
// host that leaves the door running after a hang-up may stop reading: the
// write gives up rather than hang.
bool write_to_caller(const char* data, std::size_t size) {
    bool limited = idle_limit_seconds != 0;
    if (limited) prepare_writer();
    int fd = limited ? writer_fd : STDOUT_FILENO;
    auto deadline = limited ? idle_deadline() : Clock::time_point::max();
    bool waited = false;
    while (size > 0) {
        ssize_t n = limited && writer == Writer::socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                        : ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            if (limited) deadline = idle_deadline();
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A line may say it has room and then take nothing.
            if (waited) ::usleep(10000);
            if (!ready_before(fd, POLLOUT, deadline)) return false;
            waited = true;
            continue;
        }
        return false;
    }
    return true;
}

// Shows again, after a stop, the screen as the caller last saw it: the
// last lines that fill it, the line being typed at the end.
void redraw_if_resumed() {
    if (!resumed) return;
    resumed = 0;
    unsigned rows = 24;
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 1) rows = size.ws_row;
    std::size_t from = shown.size();
    for (unsigned lines = 1; lines < rows && from > 0; ++lines) {
        std::size_t at = shown.rfind('\n', from - 1);
        if (at == std::string::npos) {
            from = 0;
            break;
        }
        from = at;
    }
    if (from < shown.size() && shown[from] == '\n') ++from;
    std::string screen = "\r\n" + shown.substr(from);
    if (!write_to_caller(screen.data(), screen.size())) {
        output_dead = true;
        end(caller_gone_status);
    }
}

// Reads what is there into the empty input buffer. False when the input has
// ended or cannot be read: the caller is gone.
bool fill() {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, input, sizeof input);
        if (n > 0) {
            input_pos = 0;
            input_end = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) {
            redraw_if_resumed();
            continue;
        }
        // fd 0 may share fd 1's description, made non-blocking.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        input_gone = true;
        return false;
    }
}

// The next byte, waiting as long as it takes. Ends the program when the
// caller is gone: end of input must never be read as a key again.
unsigned char next_byte() {
    if (input_pos == input_end) {
        flush();
        if (input_gone) end(caller_gone_status);
        wait_for_input();
        if (!fill()) end(caller_gone_status);
    }
    return input[input_pos++];
}

// Looks at the next byte without taking it, waiting as a key read waits.
// False when the input has ended.
bool peek_next(unsigned char& c) {
    if (input_pos == input_end) {
        if (input_gone) return false;
        flush();
        wait_for_input();
        if (!fill()) return false;
    }
    c = input[input_pos];
    return true;
}

// Looks at the next byte without taking it, waiting at most wait_ms for it
// when none is buffered. False when none came in time or the input ended.
bool peek_within(int wait_ms, unsigned char& c) {
    using Clock = std::chrono::steady_clock;
    if (input_pos == input_end) {
        if (input_gone) return false;
        flush();
        auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            int n = ::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            break;
        }
        if (!fill()) return false;
    }
    c = input[input_pos];
    return true;
}

// Takes the rest of an escape sequence whose ESC has been read: true when
// it is one ([ or O came next), with any bytes that cannot belong to it left
// to be read as keys of their own.
bool take_sequence() {
    unsigned char c = 0;
    if (!peek_within(sequence_wait_ms, c) || (c != '[' && c != 'O')) return false;
    ++input_pos;
    for (std::size_t taken = 2; taken < sequence_max; ++taken) {
        if (!peek_within(sequence_wait_ms, c) || c < 0x20 || c > 0x7e) break;
        ++input_pos;
        if (c >= 0x40) break;  // the final byte
    }
    return true;
}

// Takes the rest of a UTF-8 character whose lead byte has been read: true
// with its key, false when the bytes are not UTF-8 (a byte that cannot
// continue the character is left to be read next).
bool take_character(unsigned char lead, Key& key) {
    std::size_t length = cp437::utf8_length(lead);
    if (length < 2) return false;
    char bytes[4] = {static_cast<char>(lead)};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char c = 0;
        if (!peek_next(c) || (c & 0xC0) != 0x80) return false;
        bytes[i] = static_cast<char>(c);
        ++input_pos;
    }
    char32_t character = 0;
    if (cp437::decode_utf8(std::string_view(bytes, length), character) != length) return false;
    unsigned char byte = 0;
    if (cp437::byte_of(character, byte))
        key = {byte, false};
    else
        key = {0, true};
    return true;
}

}  // namespace

void set_charset(Charset which) { caller_charset = which; }

Charset charset() { return caller_charset; }

void encode_for_caller(std::string_view text, std::string& out) {
    if (caller_charset == Charset::cp437)
        out.append(text.data(), text.size());
    else
        cp437::to_utf8_keeping_ascii(text, out);
}

void set_idle_limit(unsigned seconds) { idle_limit_seconds = seconds; }

void start() {
    if (started) return;
    started = true;
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must give a write error that is reported, not a kill.
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(on_exit_flush_and_restore);
    catch_signals();
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original_mode) == 0) {
        terminal_changed = 1;
        set_mode(raw_of(original_mode));
    }
}

Key read_key() {
    for (;;) {
        unsigned char c = next_byte();
        if (after_cr && (c == '\n' || c == '\0')) c = next_byte();
        after_cr = c == '\r';
        if (c == 0x1b && take_sequence()) return {c, true};
        if (c < 0x80 || caller_charset == Charset::cp437) return {c, false};
        Key key{};
        if (take_character(c, key)) return key;
    }
}

unsigned char key() { return read_key().byte; }

void print(std::string_view text) { queue_lines(text, queue); }

void print_host_text(std::string_view text) {
    queue_lines(text, [](const char* data, std::size_t size) { output.append(data, size); });
}

void print_crlf(std::string_view text) {
    queue(text.data(), text.size());
    if (output.size() >= output_flush_size) flush();
}

void printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The analyzer loses the va_start above on this target.
    int needed = vsnprintf(small, sizeof small, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof small) {
        print(std::string_view(small, static_cast<std::size_t>(needed)));
    } else if (needed >= 0) {
        std::string large(static_cast<std::size_t>(needed) + 1, '\0');
        vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        print(large);
    }
    va_end(again);
}

void flush() {
    if (output_dead) {
        output.clear();
        return;
    }
    bool written = write_to_caller(output.data(), output.size());
    if (terminal_changed) {
        if (shown.size() > 2 * shown_kept) shown.erase(0, shown.size() - shown_kept);
        shown += output;
    }
    output.clear();
    if (!written) {
        output_dead = true;
        end(caller_gone_status);
    }
}

void end(int status) {
    if (on_end) {
        restore_terminal();
        on_end(status);
    }
    std::exit(status);
}

void set_end_handler(end_handler handler) { on_end = handler; }

void reset() {
    input_pos = input_end = 0;
    input_gone = after_cr = false;
    output.clear();
    output_dead = false;
    shown.clear();
}

}  // namespace console
