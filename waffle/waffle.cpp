#include "waffle.h"

#include <cstdio>

namespace {

void write_to_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

waffle_writer current_writer = write_to_stdout;

}  // namespace

void set_waffle_writer(waffle_writer writer) {
    current_writer = writer ? writer : write_to_stdout;
}

void do_error(const std::string& message, const std::string* misc) {
    std::string text = "\n\nkelvora: " + message;
    if (misc)
        text += ": " + *misc + "\n\n";
    else
        text += "\n\n";
    current_writer(text);
}
