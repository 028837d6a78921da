// What the door logs for the sysop never reaches the caller: where a
// failure's message has no path or reason, the caller's bytes stay exactly
// the texts they were, with no path, no reason and nothing on standard
// error, whatever the log gets.
#include <gtest/gtest.h>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"
#include "support/screens.h"

using e2e::crlf;
using e2e::menu;

namespace {

const std::string no_entries = "\tThere are no BBS entries.\n";

TEST(SysopLog, TheCallersTextsStayAsTheyWere) {
    e2e::Host host;
    host.mkdir("users");
    host.write("static", "user : " + host.path("users") + "\n");
    host.mkdir("a_directory");
    struct Case {
        const char* what;
        std::string list;
        std::string keys;
        std::string out;  // the whole output, "" to check only what it holds
        std::string holds;
    } cases[] = {
        {"View of a list in a missing directory", "missing/list", "vq", menu + "v\n" + no_entries + menu + "q\n", ""},
        {"Delete of a list that is a directory", "a_directory", "dq", menu + "d\n" + no_entries + menu + "q\n", ""},
        {"Change of a list in a missing directory", "missing/list", "cq", menu + "c\n" + no_entries + menu + "q\n", ""},
        {"Add to a list in a missing directory", "missing/list", "a" + std::string(10, '\r') + "yq", "",
         "\n\nkelvora: \nCouldn't open file to write\n\n"},
        {"Print without a home directory", "list", "pout.txt\rq", "", "Couldn't access your directory\n"},
    };
    for (const Case& test : cases) {
        e2e::Options options;
        options.args = {test.list, "sam"};
        options.env["WAFFLE"] = host.path("static");
        options.stderr_apart = true;
        e2e::Result result = e2e::run(host, test.keys, options);
        if (!test.out.empty()) {
            EXPECT_EQ(result.out, crlf(test.out)) << test.what;
        }
        if (!test.holds.empty()) {
            EXPECT_NE(result.out.find(crlf(test.holds)), std::string::npos) << test.what << ": " << result;
        }
        EXPECT_EQ(result.out.find(host.dir()), std::string::npos) << test.what << ": " << result.out;
        EXPECT_EQ(result.out.find("No such file"), std::string::npos) << test.what << ": " << result.out;
        EXPECT_EQ(result.err, "") << test.what;
        EXPECT_EQ(result.status, 0) << test.what;
    }
}

}  // namespace
