/*
 * Builds, from the shared screen texts and an entry's values, the exact output a Change or Delete
 * session must give, and checks it against runs of the real program. Callers compose a dialogue
 * from ask_delete, ask_change, answers and change_dialogue and put it in a DialogueCase. run_cases
 * then starts each case on a host of its own and compares the output, the exit status and the
 * files left behind.
 */
#include "support/walk_dialogue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace walk_dialogue {

using e2e::crlf;
using e2e::menu;

using e2e::Question;
using e2e::questions;

std::string session(const std::string& command, const std::string& dialogue) {
    return crlf(menu + command + "\n" + dialogue + menu + "q\n");
}

std::string ask_delete(const Entry& e) { return e2e::layout(e) + delete_question; }
std::string ask_change(const Entry& e) { return e2e::layout(e) + change_question; }

std::string bytes_of(const std::vector<Entry>& entries) { return e2e::list_bytes(entries); }

using e2e::preview;

Answers answers(std::vector<std::string> keys) {
    // Pads with Enter up to ten: answers({"\r", "x\r"}) gives those two and eight more "\r", with
    // the echoes "", "x" and eight times "".
    keys.resize(10, "\r");
    Answers out;
    for (std::size_t i = 0; i < 10; ++i) {
        out.keys += keys[i];
        // Line ends and other control bytes are not echoed.
        std::string echo;
        for (char c : keys[i])
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) echo += c;
        out.echoes.push_back(echo);
    }
    return out;
}

std::string change_dialogue(const Entry& now, const Answers& given, const Entry& after) {
    std::string out = "\n\nEnter alone keeps the value shown\n";
    for (int i = 0; i < 10; ++i) {
        const Question& q = questions[i];
        out += q.prompt + ("(now: " + now.*q.field + ")") + e2e::ruler(q.length) + given.echoes[i] + "\n";
    }
    return out + e2e::preview_heading + preview(after) + e2e::confirm_question;
}

Entry owned_by(Entry e, const std::string& owner) {
    e.owner = owner;
    return e;
}

std::set<std::string> names(const e2e::Host& host) {
    std::set<std::string> out;
    for (const auto& file : host.files()) out.insert(file.first);
    return out;
}

mode_t mode_of(const e2e::Host& host, const std::string& name) {
    struct stat info;
    // A file that stat cannot reach gives 0, so a missing list fails the 0640 check in run_cases.
    if (::stat(host.path(name).c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

void run_cases(const std::string& command, const std::vector<DialogueCase>& cases) {
    for (const DialogueCase& test : cases) {
        e2e::Host host;
        host.write("list", test.before);
        // A failure here returns from run_cases, so the later cases do not run.
        ASSERT_EQ(::chmod(host.path("list").c_str(), 0640), 0);
        // The "q" is meant for the second menu: test.keys must bring the command back there, or
        // one of its questions takes the "q".
        auto result = e2e::run(host, command + test.keys + "q", std::vector<std::string>{"list", test.account});
        EXPECT_EQ(result.out, session(command, test.dialogue)) << test.what;
        EXPECT_EQ(result.status, 0) << test.what;
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        EXPECT_EQ(mode_of(host, "list"), 0640u) << test.what;
        std::set<std::string> allowed = {"list", "list.lock"};
        for (const std::string& name : names(host)) EXPECT_TRUE(allowed.count(name)) << test.what << ": " << name;
    }
}

}  // namespace walk_dialogue
