// kelvora-admin export --format html in a real browser: headless Chromium
// renders the page of a list whose values hold markup, entities, quotes
// and CP437 bytes. Every value shows as text, no script runs, and at a
// phone's width the page fits and stays readable. Skips without Chromium.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;

std::string find_chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

struct Browser {
    std::string out;
    bool timed_out = false;
    int status = -1;
};

// Runs headless Chromium on the file, in a process group of its own that is
// killed whole when it outlives the time-out.
Browser chromium(const e2e::Host& host, const std::string& chromium_path, const std::vector<std::string>& what) {
    std::vector<std::string> strings{chromium_path,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=390,844",
                                     "--user-data-dir=" + host.path("profile")};
    // The sandbox refuses to run as root; only then it goes.
    if (::geteuid() == 0) strings.push_back("--no-sandbox");
    strings.insert(strings.end(), what.begin(), what.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + host.dir();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::putenv(home.data());
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    Browser browser;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd poll_out{out[0], POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&poll_out, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            browser.timed_out = true;
            break;
        }
        char buffer[65536];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        browser.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (browser.timed_out) ::kill(-pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ::kill(-pid, SIGKILL);  // helpers it may have left behind
    browser.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return browser;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The width and height in a PNG's header; false when it is no PNG.
bool png_size(const std::string& png, std::uint32_t& width, std::uint32_t& height) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return false;
    auto big_endian = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
        return value;
    };
    width = big_endian(16);
    height = big_endian(20);
    return true;
}

Entry hostile() {
    Entry e = e2e::sample_entry(4);
    e.name = "Caf\x82 & \"Q\" 'Pub'";
    e.hours = "&amp; &lt;b&gt;";
    e.os =
        "Stra\xE1"
        "e \xAE\xAF";
    e.software = "</td></tr><hr>";
    e.features1 = "<script>document.title='pwned'</script>";
    e.features2 = "<img src=x onerror=\"document.title='img'\">";
    e.sysop = "\xC9\xCD\xBB Sue \xC8\xCD\xBC";
    e.voice =
        "555\xFA"
        "0204";
    return e;
}

// What the page must show for it, in UTF-8, in the order of the columns, as
// the browser serializes a text node (&, < and > as references).
const std::vector<std::string> hostile_cells = {"Café &amp; \"Q\" 'Pub'",
                                                "555-0114",
                                                "&lt;/td&gt;&lt;/tr&gt;&lt;hr&gt;",
                                                "Straße «»",
                                                "&amp;amp; &amp;lt;b&amp;gt;",
                                                "9600",
                                                "╔═╗ Sue ╚═╝",
                                                "555·0204",
                                                "&lt;script&gt;document.title='pwned'&lt;/script&gt;<br>&lt;img src=x "
                                                "onerror=\"document.title='img'\"&gt;"};

// Addresses, which the page links; a hostile value around one stays text.
Entry linked() {
    Entry e = e2e::sample_entry(6);
    e.phone = "BBS.Ex.com";
    e.features1 = "<b>telnet://bbs.example.com:2323</b>";
    e.features2 = "\"ssh://Bbs.Example.com.\"";
    return e;
}
const std::vector<std::string> linked_cells = {
    "<td data-label=\"Phone\"><a href=\"telnet://bbs.ex.com\">BBS.Ex.com</a></td>",
    "<td data-label=\"Comments\">&lt;b&gt;<a href=\"telnet://bbs.example.com:2323\">telnet://bbs.example.com:2323</a>"
    "&lt;/b&gt;<br>\"<a href=\"ssh://bbs.example.com\">ssh://Bbs.Example.com.</a>\"</td>"};

TEST(AdminHtmlInChromium, EveryValueShowsAsTextNoScriptRunsAndAPhoneCanReadIt) {
    std::string browser = find_chromium();
    if (browser.empty())
        GTEST_SKIP() << "no Chromium (Debian's chromium package): the page is not checked in a browser";
    e2e::Host host;
    Entry long_words = e2e::sample_entry(5);
    long_words.features1 = std::string(63, 'W');  // one word far wider than a phone
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), hostile(), long_words, linked()}));
    admin_e2e::Run page = admin(host, {"export", "list", "--format", "html"});
    ASSERT_EQ(page.status, 0) << page.err;
    host.write("page.html", page.out);

    // The rendered DOM: the title as the page set it, no script or image
    // element, and each value of the hostile entry as one text cell.
    Browser dom = chromium(host, browser, {"--dump-dom", "file://" + host.path("page.html")});
    ASSERT_FALSE(dom.timed_out) << "Chromium did not finish";
    ASSERT_NE(dom.out.find("</html>"), std::string::npos) << "status " << dom.status << ": " << dom.out;
    EXPECT_NE(dom.out.find("<title>The BBS list</title>"), std::string::npos);
    EXPECT_EQ(dom.out.find("pwned</title>"), std::string::npos);
    EXPECT_EQ(lower(dom.out).find("<script"), std::string::npos);
    EXPECT_EQ(lower(dom.out).find("<img"), std::string::npos);
    EXPECT_EQ(lower(dom.out).find("<hr"), std::string::npos);
    const char* labels[] = {"Name", "Phone", "Software", "OS", "Hours", "Baud", "Sysop", "Voice", "Comments"};
    for (std::size_t i = 0; i < hostile_cells.size(); ++i) {
        std::string cell = std::string("<td data-label=\"") + labels[i] + "\">" + hostile_cells[i] + "</td>";
        EXPECT_NE(dom.out.find(cell), std::string::npos) << cell;
    }
    for (const std::string& cell : linked_cells) EXPECT_NE(dom.out.find(cell), std::string::npos) << cell;
    EXPECT_NE(dom.out.find("<p>4 entries</p>"), std::string::npos);

    // At a phone's width. Headless Chromium lays a window out at least 500
    // pixels wide, so the page goes into a frame of the phone's size (srcdoc:
    // the same origin, so that the frame's document can be measured).
    std::string frame;
    for (char c : page.out) frame += c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    host.write("phone.html",
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">"
               "<iframe id=\"phone\" style=\"width:390px;height:844px;border:0\" srcdoc=\"" +
                   frame +
                   "\"></iframe><script>"
                   "window.addEventListener('load', function () {"
                   " var w = document.getElementById('phone').contentWindow, d = w.document;"
                   " var cells = d.querySelectorAll('td'), smallest = 1000;"
                   " for (var i = 0; i < cells.length; ++i)"
                   "  smallest = Math.min(smallest, parseFloat(w.getComputedStyle(cells[i]).fontSize));"
                   " document.body.setAttribute('data-measured', 'width=' + w.innerWidth +"
                   "  ' scroll=' + d.documentElement.scrollWidth +"
                   "  ' head=' + w.getComputedStyle(d.querySelector('thead')).display + ' font=' + smallest);"
                   "});</script></body></html>");
    Browser phone = chromium(host, browser, {"--dump-dom", "file://" + host.path("phone.html")});
    ASSERT_FALSE(phone.timed_out) << "Chromium did not finish";
    // No wider than the phone, the table as one card per entry, text of 16 pixels.
    std::size_t body = phone.out.find("<body");
    EXPECT_NE(phone.out.find("data-measured=\"width=390 scroll=390 head=none font=16\"", body), std::string::npos)
        << phone.out.substr(body == std::string::npos ? 0 : body, 120);

    Browser shot =
        chromium(host, browser, {"--screenshot=" + host.path("phone.png"), "file://" + host.path("phone.html")});
    ASSERT_FALSE(shot.timed_out) << "Chromium did not finish";
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(png_size(host.read("phone.png"), width, height)) << "no screenshot";
    EXPECT_EQ(width, 390u);
    EXPECT_EQ(height, 844u);
}

}  // namespace
