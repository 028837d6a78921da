// What the host sets for a session before the menu is shown: the caller's
// character set and idle limit from the environment. A refusal ends the
// program at once.
#ifndef KELVORA_DOOR_HOST_SETTINGS_H
#define KELVORA_DOOR_HOST_SETTINGS_H

#include <string>

#include "config/door_config.h"
#include "door/console.h"

struct HostSettings {
    console::Charset charset = console::Charset::cp437;
    unsigned idle_seconds = 0;  ///< 0: no limit
};

/// The most seconds KELVORA_IDLE_SECONDS takes.
constexpr unsigned longest_idle_seconds = door_config::longest_idle_seconds;

/// The settings from the values of KELVORA_CHARSET and KELVORA_IDLE_SECONDS
/// (null or empty: unset). False, with why set to a line naming the variable
/// and its value, when a value is not one the door knows.
bool read_host_settings(const char* charset, const char* idle_seconds, HostSettings& settings, std::string& why);

#endif
