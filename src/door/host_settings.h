// What the host sets for a session before the menu is shown: the caller's
// character set and idle limit from the environment, and whether the list
// can keep the account as an owner. Each refusal ends the program at once.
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

/// Empty when the list can keep account as an owner; else why not: an
/// account the owner line cannot hold whole, or one that holds a control
/// byte, could never change or delete the entries it adds; one that holds
/// ':' could own another board's entries.
std::string account_refusal(const std::string& account);

#endif
