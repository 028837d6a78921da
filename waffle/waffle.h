// Routines for programs that run as doors under a Waffle host.
#ifndef WAFFLE_H
#define WAFFLE_H

#include <string>
#include <string_view>

/// Where the routines' console text goes. The default writes to standard
/// output at once; a program that owns its console passes its own writer.
using waffle_writer = void (*)(std::string_view text);
void set_waffle_writer(waffle_writer writer);

/// Prints "\n\nkelvora: <message>" and then ": <misc>\n\n", or "\n\n" when
/// misc is null. Returns to the caller.
void do_error(const std::string& message, const std::string* misc = nullptr);

#endif
