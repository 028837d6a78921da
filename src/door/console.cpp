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

void on_fatal_signal(int signal_number) {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &original_mode);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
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
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        constexpr long long longest_poll_ms = 1000LL * 60 * 60;
        pollfd ready{fd, events, 0};
        int n = ::poll(&ready, 1, static_cast<int>(left < longest_poll_ms ? left : longest_poll_ms));
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// Waits until input is there to read (or has ended), at most the idle
// limit; ends the program when that passes first.
void wait_for_input() {
    if (idle_limit_seconds != 0 && !ready_before(STDIN_FILENO, POLLIN, idle_deadline())) end_idle();
}

// Writes to the caller. With an idle limit, a line that takes no byte for
// that long is a caller gone, as a host that leaves the door running after
// a hang-up may stop reading: the write gives up rather than hang.
bool write_to_caller(const char* data, std::size_t size) {
    if (idle_limit_seconds == 0) return write_all(STDOUT_FILENO, data, size);
    // What a pipe takes at once when it is writable, so no write waits.
    constexpr std::size_t chunk = 4096;
    while (size > 0) {
        if (!ready_before(STDOUT_FILENO, POLLOUT, idle_deadline())) return false;
        ssize_t n = ::write(STDOUT_FILENO, data, size < chunk ? size : chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
        for (int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaction(signal_number, &action, nullptr);
        terminal_changed = 1;
        set_mode(raw_mode);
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
