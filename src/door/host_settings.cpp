#include "door/host_settings.h"

#include <string_view>

#include "config/door_config.h"

namespace {

// The cast keeps bytes 0x80-0xFF from counting as control bytes where char is signed and they
// would compare below 0x20.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A value as it may be shown on the caller's line: control bytes as "?".
std::string shown(std::string_view value) {
    std::string text(value);
    for (char& c : text)
        if (is_control(c)) c = '?';
    return text;
}

}  // namespace

bool read_host_settings(const char* charset, const char* idle_seconds, HostSettings& settings, std::string& why) {
    settings = HostSettings{};
    door_config::Charset named = door_config::Charset::cp437;
    if (charset && *charset && !door_config::charset_named(charset, named)) {
        why = "KELVORA_CHARSET is \"" + shown(charset) + "\": it may be cp437 or utf-8";
        return false;
    }
    settings.charset = named == door_config::Charset::utf8 ? console::Charset::utf8 : console::Charset::cp437;
    if (idle_seconds && *idle_seconds && !door_config::idle_seconds_named(idle_seconds, settings.idle_seconds)) {
        why = "KELVORA_IDLE_SECONDS is \"" + shown(idle_seconds) +
              "\": it must be a number of seconds up to 999999999 (0 for no limit)";
        return false;
    }
    return true;
}
