#include "door/console.h"

#include <poll.h>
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

struct termios original_mode;
volatile sig_atomic_t terminal_changed = 0;
bool started = false;
end_handler on_end = nullptr;

void set_mode(const struct termios& mode) {
    // TCSADRAIN, not TCSAFLUSH: keys typed ahead must survive a mode change.
    // A hung-up terminal refuses with EIO; there is nothing left to restore.
    while (tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) == -1 && errno == EINTR) {
    }
}

void restore_terminal() {
    if (terminal_changed) {
        set_mode(original_mode);
        terminal_changed = 0;
    }
}

void on_exit_flush_and_restore() {
    // Best effort: the caller may already be gone.
    if (!output_dead) write_all(STDOUT_FILENO, output.data(), output.size());
    output.clear();
    restore_terminal();
}

void on_fatal_signal(int signal_number) {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &original_mode);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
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
        if (n < 0 && errno == EINTR) continue;
        input_gone = true;
        return false;
    }
}

// The next byte, waiting as long as it takes. Ends the program when the
// caller is gone: end of input must never be read as a key again.
unsigned char next_byte() {
    if (input_pos == input_end) {
        flush();
        if (input_gone || !fill()) end(caller_gone_status);
    }
    return input[input_pos++];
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

}  // namespace

void start() {
    if (started) return;
    started = true;
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must give a write error that is reported, not a kill.
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(on_exit_flush_and_restore);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original_mode) == 0) {
        struct termios raw_mode = original_mode;
        raw_mode.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw_mode.c_oflag &= ~OPOST;
        raw_mode.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw_mode.c_cc[VMIN] = 1;
        raw_mode.c_cc[VTIME] = 0;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int signal_number : {SIGHUP, SIGTERM, SIGINT}) sigaction(signal_number, &action, nullptr);
        terminal_changed = 1;
        set_mode(raw_mode);
    }
}

Key read_key() {
    unsigned char c = next_byte();
    if (after_cr && (c == '\n' || c == '\0')) c = next_byte();
    after_cr = c == '\r';
    if (c == 0x1b && take_sequence()) return {c, true};
    return {c, false};
}

unsigned char key() { return read_key().byte; }

void print(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const void* found = text.size() > start ? std::memchr(text.data() + start, '\n', text.size() - start) : nullptr;
        if (!found) {
            output.append(text.data() + start, text.size() - start);
            break;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        output.append(text.data() + start, at - start);
        output.append("\r\n", 2);
        start = at + 1;
    }
    if (output.size() >= output_flush_size) flush();
}

void print_crlf(std::string_view text) {
    output.append(text.data(), text.size());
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
    bool written = write_all(STDOUT_FILENO, output.data(), output.size());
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
}

}  // namespace console
