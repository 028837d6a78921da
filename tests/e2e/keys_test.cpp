// Keys as terminals, telnet clients and hosts send them: Enter in its four
// forms, DEL, escape sequences and control bytes, at every kind of prompt,
// from a CP437 caller and from a UTF-8 one. Each stream runs on a pipe, a
// socket and a pty, and gives exact screen bytes and the exact list file after.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "list/cp437.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;
using e2e::Question;
using e2e::questions;
using e2e::ruler;
using e2e::search_pause;
using e2e::search_prompt;
using e2e::search_selection;
using e2e::view_pause;

namespace {

// The list's CP437 text as the caller's terminal shows it.
std::string shown(const std::string& text, bool utf8) {
    if (!utf8) return text;
    std::string out;
    cp437::to_utf8_keeping_ascii(text, out);
    return out;
}

// Keys typed and what the screen shows for them, from a key at the menu to
// the menu shown again.
struct Part {
    std::string keys, screen;
};
Part operator+(const Part& a, const Part& b) { return {a.keys + b.keys, a.screen + b.screen}; }

const Part quit = {"q", "q\n"};

// A key at the menu that runs no command, and what it echoes.
Part at_menu(const std::string& key, const std::string& echo) { return {key, echo + menu}; }

// Each of the entry's values typed, then enter.
std::vector<Part> typing(const Entry& e, const std::string& enter) {
    std::vector<Part> answers;
    for (const Question& q : questions) answers.push_back({e.*q.field + enter, e.*q.field});
    return answers;
}

// The entry typed with its name as name.keys (echoed as name.screen), the
// other values each ended by CR.
std::vector<Part> typing_name(const Entry& e, const Part& name) {
    std::vector<Part> answers = typing(e, "\r");
    answers[0] = name;
    return answers;
}

// Add with the answers, then confirm at the question; stored is the entry
// the preview shows (on a UTF-8 terminal when utf8).
Part add(const std::vector<Part>& answers, const Entry& stored, const std::string& confirm = "y", bool utf8 = false) {
    Part part = {"a", "a\n"};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        part.keys += answers[i].keys;
        part.screen += questions[i].prompt + ruler(questions[i].length) + answers[i].screen + "\n";
    }
    part.keys += confirm;
    part.screen += e2e::preview_heading + shown(e2e::preview(stored), utf8) + e2e::confirm_question;
    if (confirm == "y")
        part.screen += shown(e2e::entry_added(stored.name), utf8);
    else
        part.screen += e2e::entry_aborted;
    return part + Part{"", menu};
}
Part add_utf8(const std::vector<Part>& answers, const Entry& stored) { return add(answers, stored, "y", true); }

// Search: the selection key, the line typed (and its echo), the entries
// found (as stored, their tested field folded), and the keys at their pauses.
Part search(const std::string& selection, const Part& line, const std::vector<Entry>& found, const std::string& pauses,
            bool utf8 = false) {
    Part part = {"s" + selection + line.keys + pauses, "s\n" + search_selection + search_prompt + line.screen + "\n"};
    for (const Entry& e : found) part.screen += shown(e2e::layout(e), utf8) + search_pause;
    return part + Part{"", menu};
}

Part view(const std::vector<Entry>& stored, const std::string& pauses, bool utf8 = false) {
    Part part = {"v" + pauses, "v\n"};
    for (const Entry& e : stored) part.screen += shown(e2e::layout(e), utf8) + view_pause;
    return part + Part{"", menu};
}

Entry with_name(Entry e, const std::string& name) {
    e.name = name;
    return e;
}
// The entry as Search by sysop shows it.
Entry sysop_found(Entry e) {
    for (char& c : e.sysop)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e;
}
Entry owned(Entry e) {
    e.owner = "sam";
    return e;
}

struct Stream {
    std::string what;
    std::vector<Entry> before;
    Part dialogue;  // after the first menu, up to and with Quit
    std::vector<Entry> after;
    std::string charset = "";  // KELVORA_CHARSET; empty: unset
};

std::vector<Stream> streams() {
    const Entry ann = e2e::sample_entry(2, "ann");  // "Night Owl 2"
    const Entry sam = with_name(e2e::sample_entry(3), "Night Owl");
    const Entry ann_found = with_name(ann, "night owl 2"), sam_found = with_name(sam, "night owl");
    const std::vector<Entry> both_found = {ann_found, sam_found};
    std::vector<Stream> out;

    // Enter at the menu, in every answer, the Search line and a pause.
    struct Enter {
        const char* what;
        std::string keys, menu_echo;
    };
    for (const Enter& enter : std::vector<Enter>{{"CR", "\r", "\r\n"},
                                                 {"LF", "\n", "\n\n"},
                                                 {"CR LF", "\r\n", "\r\n"},
                                                 {"CR NUL", std::string("\r\0", 2), "\r\n"}}) {
        out.push_back({std::string("Enter as ") + enter.what + " through a whole Add and Search",
                       {ann},
                       at_menu(enter.keys, enter.menu_echo) + add(typing(sam, enter.keys), sam) +
                           search("c", {"OWL" + enter.keys, "OWL"}, both_found, enter.keys + "Q") + quit,
                       {ann, owned(sam)}});
    }

    out.push_back({"DEL and Backspace erase in a field and the Search line, and do nothing with nothing typed",
                   {ann},
                   add(typing_name(sam, {"\x7f\bNight Ox\x7fw\x7f\bOwl\r", "Night Ox\b \bw\b \b\b \bOwl"}), sam) +
                       search("c", {"\x7fowx\x7fl\r", "owx\b \bl"}, both_found, " Q") + quit,
                   {ann, owned(sam)}});
    out.push_back({"DEL and Backspace are ordinary keys at the menu, a pause and a question",
                   {ann},
                   at_menu("\x7f", "\x7f\n") + at_menu("\b", "\b\n") + view({ann}, "\x7f") +
                       add(typing(sam, "\r"), sam, "\x7f") + quit,
                   {ann}});

    const std::vector<std::string> keys = {"\x1b[A",    "\x1b[B", "\x1b[C", "\x1b[D",   "\x1b[1;5D",
                                           "\x1b[1;2C", "\x1bOP", "\x1bOA", "\x1b[15~", "\x1b[200~"};
    Part every_key = {"", ""};
    for (const std::string& key : keys) every_key = every_key + at_menu(key, "\n");
    out.push_back({"arrows and function keys at the menu run no command", {ann}, every_key + quit, {ann}});
    const Entry four[] = {e2e::sample_entry(1), e2e::sample_entry(2), e2e::sample_entry(3), e2e::sample_entry(4)};
    out.push_back({"each arrow or function key answers one pause",
                   {four[0], four[1], four[2], four[3]},
                   view({four[0], four[1], four[2]}, "\x1b[B\x1b[1;5DQ") +
                       search("f", {"\r", ""}, {sysop_found(four[0]), sysop_found(four[1])}, "\x1bOPQ") + quit,
                   {four[0], four[1], four[2], four[3]}});
    out.push_back(
        {"an arrow at the question aborts, once", {ann}, add(typing(sam, "\r"), sam, "\x1bOP") + quit, {ann}});
    out.push_back({"escape sequences in a field and the Search line are neither echoed nor stored",
                   {ann},
                   add(typing_name(sam, {"Ni\x1b[Dght\x1bOP Owl\x1b[1;5D\x1b[3~\r", "Night Owl"}), sam) +
                       search("c", {"o\x1b[Dwl\x1bOP\r", "owl"}, both_found, "\x1b[B\x1bOQ") + quit,
                   {ann, owned(sam)}});
    out.push_back({"an arrow or function key as the Search selection tests no field",
                   {ann},
                   search("\x1b[D", {"owl\r", "owl"}, {}, "") + search("\x1bOP", {"\r", ""}, {}, "") + quit,
                   {ann}});

    out.push_back({"a lone ESC is one key: echoed at the menu, dropped in a field and the Search line",
                   {ann},
                   at_menu("\x1b", "\x1b\n") + add(typing_name(sam, {"Night\x1b Owl\x1b\r", "Night Owl"}), sam) +
                       search("c", {"\x1bowl\r", "owl"}, both_found, "\x1bQ") + quit,
                   {ann, owned(sam)}});

    out.push_back({"Tab, NUL and Ctrl-D in a field and the Search line are neither echoed nor stored",
                   {ann},
                   add(typing_name(sam, {std::string("\tNight\t O\x04wl\0\r", 14), "Night Owl"}), sam) +
                       search("c", {std::string("\x04o\tw\0l\r", 7), "owl"}, both_found, " Q") + quit,
                   {ann, owned(sam)}});
    out.push_back({"other control bytes are dropped; CP437 is kept",
                   {ann},
                   add(typing_name(sam, {"\x01\x03"
                                         "Caf\x82\x1a \x1c\x1f\xdb\r",
                                         "Caf\x82 \xdb"}),
                       with_name(sam, "Caf\x82 \xdb")) +
                       quit,
                   {ann, owned(with_name(sam, "Caf\x82 \xdb"))}});
    out.push_back(
        {"cp437 named is the default: UTF-8 typed is kept byte for byte, each byte a key at the menu and a pause",
         {ann},
         at_menu("\xc3", "\xc3\n") + at_menu("\xa9", "\xa9\n") +
             add(typing_name(sam, {"Caf\xc3\xa9\r", "Caf\xc3\xa9"}), with_name(sam, "Caf\xc3\xa9")) +
             view({ann, owned(with_name(sam, "Caf\xc3\xa9"))}, "\xc3\xa9") + quit,
         {ann, owned(with_name(sam, "Caf\xc3\xa9"))},
         "cp437"});

    // A UTF-8 caller: what is typed is decoded into CP437 and stored so;
    // what is shown is encoded, the list's CP437 through the table.
    Entry ann_cp437 = with_name(ann, "Caf\x82 \xb0\xb1\xb2");
    ann_cp437.features1 = "\x1b[1mBold\x1b[0m \xdb\xdc and \x9b";
    const Entry sam_cp437 = with_name(sam, "Caf\x82 \xc9\xcd\xbb");
    out.push_back(
        {"UTF-8: accents and box drawing are echoed as typed, stored as CP437 and shown by View and Search",
         {ann_cp437},
         add_utf8(typing_name(sam, {"Café ╔═╗\r", "Café ╔═╗"}), sam_cp437) +
             view({ann_cp437, owned(sam_cp437)}, "  ", true) +
             search("c", {"CAFé\r", "CAFé"},
                    {with_name(ann_cp437, "caf\x82 \xb0\xb1\xb2"), with_name(sam_cp437, "caf\x82 \xc9\xcd\xbb")}, " Q",
                    true) +
             quit,
         {ann_cp437, owned(sam_cp437)},
         "utf-8"});
    std::string ten_typed, ten_stored, nineteen_typed, nineteen_stored;
    for (int i = 0; i < 19; ++i) {
        (i < 10 ? ten_typed : nineteen_typed) += "é";
        (i < 10 ? ten_stored : nineteen_stored) += "\x82";
    }
    nineteen_typed = ten_typed + nineteen_typed, nineteen_stored = ten_stored + nineteen_stored;
    out.push_back({"UTF-8: field limits count characters: ten é fit the name, nineteen fill it",
                   {},
                   add_utf8(typing_name(sam, {ten_typed + "\r", ten_typed}), with_name(sam, ten_stored)) +
                       add_utf8(typing_name(sam, {nineteen_typed, nineteen_typed}), with_name(sam, nineteen_stored)) +
                       quit,
                   {owned(with_name(sam, ten_stored)), owned(with_name(sam, nineteen_stored))},
                   "utf-8"});
    out.push_back({"UTF-8: the Search line keeps twenty characters",
                   {ann},
                   search("c", {nineteen_typed + "éééé\r", nineteen_typed + "é"}, {}, "", true) + quit,
                   {ann},
                   "utf-8"});
    out.push_back({"UTF-8: erase takes a whole character, on the screen and in the answer",
                   {ann},
                   add_utf8(typing_name(sam, {"Café\x7f"
                                              "e╔\b Owl\r",
                                              "Café\b \be╔\b \b Owl"}),
                            with_name(sam, "Cafe Owl")) +
                       search("c",
                              {"owé\x7f"
                               "l\r",
                               "owé\b \bl"},
                              {ann_found, with_name(sam, "cafe owl")}, " Q", true) +
                       quit,
                   {ann, owned(with_name(sam, "Cafe Owl"))},
                   "utf-8"});
    out.push_back({"UTF-8: a character CP437 lacks and bytes that are not UTF-8 are neither echoed nor stored",
                   {ann},
                   add_utf8(typing_name(sam, {"Night€ Owl😀\xff\x80\xc3\r", "Night Owl"}), sam) +
                       search("c", {"o€w\xffl\r", "owl"}, both_found, " Q", true) + quit,
                   {ann, owned(sam)},
                   "utf-8"});
    out.push_back({"UTF-8: a character is one key at the menu and a pause; one CP437 lacks runs no command",
                   {four[0], four[1], four[2], four[3]},
                   at_menu("é", "é\n") + at_menu("€", "\n") + Part{"\xff\x80", ""} + at_menu("═", "═\n") +
                       view({four[0], four[1], four[2]}, "é€Q", true) + quit,
                   {four[0], four[1], four[2], four[3]},
                   "utf-8"});
    return out;
}

e2e::Options options_for(const Stream& stream) {
    e2e::Options options;
    options.env["KELVORA_CHARSET"] = stream.charset;
    return options;
}

TEST(Keys, EveryStreamStoresWhatTheCallerSawOnAPipe) {
    for (const Stream& stream : streams()) {
        e2e::Host host;
        host.write("list", e2e::list_bytes(stream.before));
        auto result = e2e::run(host, stream.dialogue.keys, options_for(stream));
        EXPECT_EQ(result.out, crlf(menu + stream.dialogue.screen)) << stream.what;
        EXPECT_EQ(result.status, 0) << stream.what;
        EXPECT_EQ(host.read("list"), e2e::list_bytes(stream.after)) << stream.what;
    }
}

// The program with a socket as its standard input and output, as a host
// that hands a door the caller's connection.
class SocketSession {
public:
    explicit SocketSession(const e2e::Host& host, const std::string& charset = "") {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        std::string program = KELVORA_BIN, list = "list", account = "sam";
        char* argv[] = {program.data(), list.data(), account.data(), nullptr};
        e2e::ChildEnvironment env(charset.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"KELVORA_CHARSET=" + charset});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            if (::chdir(host.dir().c_str()) != 0) _exit(126);
            ::execve(argv[0], argv, env.envp());
            _exit(127);
        }
        ::close(pair[1]);
        fd_ = pair[0];
    }
    ~SocketSession() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    // The streams here are far smaller than a socket's buffer.
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// Reads until the output holds needle (or ends); gives what came since
    /// the last call.
    std::string read_until(const std::string& needle) {
        while (pending_.find(needle) == std::string::npos && collect()) {
        }
        std::size_t at = pending_.find(needle);
        std::size_t size = at == std::string::npos ? pending_.size() : at + needle.size();
        std::string out = pending_.substr(0, size);
        pending_.erase(0, size);
        return out;
    }
    /// Ends the input; gives the rest of the output and the exit status.
    e2e::Result finish() {
        ::shutdown(fd_, SHUT_WR);
        while (collect()) {
        }
        e2e::Result result;
        result.out.swap(pending_);
        result.timed_out = timed_out_;
        int raw = 0;
        if (timed_out_) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return result;
    }

private:
    // False at the end of the output, or when nothing comes for long.
    bool collect() {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, 20000) <= 0) {
            timed_out_ = true;
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string pending_;
    bool timed_out_ = false;
};

TEST(Keys, EveryStreamStoresWhatTheCallerSawOnASocket) {
    for (const Stream& stream : streams()) {
        e2e::Host host;
        host.write("list", e2e::list_bytes(stream.before));
        SocketSession session(host, stream.charset);
        session.send(stream.dialogue.keys);
        e2e::Result result = session.finish();
        EXPECT_FALSE(result.timed_out) << stream.what;
        EXPECT_EQ(result.out, crlf(menu + stream.dialogue.screen)) << stream.what;
        EXPECT_EQ(result.status, 0) << stream.what;
        EXPECT_EQ(host.read("list"), e2e::list_bytes(stream.after)) << stream.what;
    }
}

TEST(Keys, EveryStreamStoresWhatTheCallerSawOnAPty) {
    for (const Stream& stream : streams()) {
        e2e::Host host;
        host.write("list", e2e::list_bytes(stream.before));
        e2e::PtySession session(host, options_for(stream));
        // Keys sent before the program has its raw mode would meet the
        // terminal's line discipline.
        std::string out = session.read_until("(Q)uit: ");
        session.send(stream.dialogue.keys);
        out += session.wait_exit();
        EXPECT_EQ(out, crlf(menu + stream.dialogue.screen)) << stream.what;
        EXPECT_EQ(session.result().status, 0) << stream.what;
        EXPECT_EQ(host.read("list"), e2e::list_bytes(stream.after)) << stream.what;
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << stream.what;
    }
}

// What only a line with pauses in it shows: a lone ESC with nothing after
// it, and an Enter whose LF or NUL comes later than its CR.
TEST(Keys, ALoneEscAndAnEnterSentInTwoPartsOnAPty) {
    for (std::string second : {std::string("\n"), std::string(1, '\0')}) {
        e2e::Host host;
        e2e::PtySession session(host);
        session.read_until("(Q)uit: ");
        session.send("\x1b");
        EXPECT_EQ(session.read_until("(Q)uit: "), crlf("\x1b\n" + menu));
        session.send("\r");
        EXPECT_EQ(session.read_until("(Q)uit: "), crlf("\r\n" + menu));
        // The rest of that Enter answers nothing.
        session.send(second);
        session.send("a");
        EXPECT_EQ(session.read_until(crlf(ruler(19))),
                  crlf("a\n" + std::string(questions[0].prompt)) + crlf(ruler(19)));
        session.send("Moon\x1b");
        session.read_until("Moon");
        session.send("\r");
        session.read_until(crlf(ruler(14)));
        session.send(second);
        session.send("5550\r");
        EXPECT_EQ(session.read_until(crlf(ruler(29))), crlf("5550\n" + std::string(questions[2].prompt) + ruler(29)));
        session.send(std::string(8, '\r') + "y");
        session.read_until("(Q)uit: ");
        session.send("q");
        session.wait_exit();
        EXPECT_EQ(session.result().status, 0);
        Entry moon;
        moon.name = "Moon";
        moon.phone = "5550";
        moon.owner = "sam";
        EXPECT_EQ(host.read("list"), e2e::list_bytes({moon}));
    }
}

// Without a terminal the Search line ends at a CR too, and shows what is
// typed, while the line stays open.
TEST(Keys, TheSearchLineOnASocketEndsAtEnterAndIsEchoed) {
    for (std::string enter : {std::string("\r"), std::string("\r\0", 2), std::string("\r\n")}) {
        e2e::Host host;
        Entry owl = e2e::sample_entry(2);
        host.write("list", e2e::list_bytes({e2e::sample_entry(1), owl}));
        SocketSession session(host);
        session.read_until("(Q)uit: ");
        session.send("sc");
        session.read_until("]\r\n ");
        session.send("ow");
        EXPECT_EQ(session.read_until("ow"), "ow");
        session.send("l" + enter);
        Entry found = owl;
        found.name = "night owl 2";
        EXPECT_EQ(session.read_until("to quit"), crlf("l\n" + e2e::layout(found) + search_pause));
        session.send("Qq");
        e2e::Result result = session.finish();
        EXPECT_EQ(result.out, crlf(menu + "q\n"));
        EXPECT_EQ(result.status, 0);
    }
}

}  // namespace
