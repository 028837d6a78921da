// What the host may set for a session.
#include "door/host_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Null is what getenv gives for a variable that is not set, and it must succeed with the defaults,
// cp437 and 0, rather than count as an error.
TEST(HostSettings, TheCharsetAndTheIdleLimitFromTheEnvironment) {
    struct Case {
        const char *charset, *idle;
        console::Charset wanted_charset;
        unsigned wanted_idle;
    } cases[] = {
        {nullptr, nullptr, console::Charset::cp437, 0},
        {"", "", console::Charset::cp437, 0},
        {"cp437", "0", console::Charset::cp437, 0},
        {"CP437", "600", console::Charset::cp437, 600},
        {"utf-8", "1", console::Charset::utf8, 1},
        {"UTF-8", "0600", console::Charset::utf8, 600},
        {"utf8", "999999999", console::Charset::utf8, 999999999},
    };
    for (const Case& c : cases) {
        HostSettings settings;
        std::string why;
        // The reason is streamed so that an unexpected refusal shows why in the test's output.
        EXPECT_TRUE(read_host_settings(c.charset, c.idle, settings, why)) << why;
        EXPECT_EQ(settings.charset, c.wanted_charset) << (c.charset ? c.charset : "null");
        EXPECT_EQ(settings.idle_seconds, c.wanted_idle) << (c.idle ? c.idle : "null");
    }
}

// Each row has a single bad value, so the message can name only that variable. In the utf-16 row a
// valid idle limit does not make up for the unknown charset.
TEST(HostSettings, AValueTheDoorDoesNotKnowIsNamed) {
    // Begins with the quote that closes the value, so each row adds it straight after the text it
    // passed in.
    const std::string idle_rule = "\": it must be a number of seconds up to 999999999 (0 for no limit)";
    struct Case {
        const char *charset, *idle;
        std::string why;
    } cases[] = {
        {"latin1", nullptr, "KELVORA_CHARSET is \"latin1\": it may be cp437 or utf-8"},
        {"utf-16", "600", "KELVORA_CHARSET is \"utf-16\": it may be cp437 or utf-8"},
        {" utf-8", nullptr, "KELVORA_CHARSET is \" utf-8\": it may be cp437 or utf-8"},
        {"\x1b[2J", nullptr, "KELVORA_CHARSET is \"?[2J\": it may be cp437 or utf-8"},
        {nullptr, "10m", "KELVORA_IDLE_SECONDS is \"10m" + idle_rule},
        {nullptr, "-1", "KELVORA_IDLE_SECONDS is \"-1" + idle_rule},
        {nullptr, " 60", "KELVORA_IDLE_SECONDS is \" 60" + idle_rule},
        {nullptr, "1000000000", "KELVORA_IDLE_SECONDS is \"1000000000" + idle_rule},
        {nullptr, "99999999999999999999999", "KELVORA_IDLE_SECONDS is \"99999999999999999999999" + idle_rule},
    };
    // The message repeats the value as given, but the escape byte becomes a question mark, so
    // "\x1b[2J" is shown as "?[2J" and cannot clear the terminal it is printed on. The longest
    // number is too big for 64 bits and must be refused, not wrapped into range.
    for (const Case& c : cases) {
        HostSettings settings;
        std::string why;
        EXPECT_FALSE(read_host_settings(c.charset, c.idle, settings, why)) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
