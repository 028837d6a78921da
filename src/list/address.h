// An entry's internet address. The list has no field for one, so it lives
// where old readers take it for text: a URL telnet://, ssh:// or rlogin://
// HOST[:PORT] in a comment line (features1, features2), or HOST[:PORT] in
// the phone field, which then holds a host name (a letter and a dot, no
// blank) and means telnet. Two addresses are the same when their
// normalised forms are: the host case-folded, trailing blanks, dots and
// colons dropped, the port given or the protocol's default.
#ifndef KELVORA_LIST_ADDRESS_H
#define KELVORA_LIST_ADDRESS_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "list/list_format.h"

enum class Protocol { telnet, ssh, rlogin };

/// "telnet", "ssh" or "rlogin": the URL's scheme.
const char* scheme_of(Protocol protocol);
/// 23, 22 or 513.
unsigned default_port(Protocol protocol);

struct Address {
    Protocol protocol = Protocol::telnet;
    std::string host;  ///< normalised: letters a to z folded, no trailing dot
    unsigned port = 23;
};

/// "telnet://host", with ":port" when it is not the protocol's default.
std::string address_url(const Address& address);
/// "telnet://host:23": the form two addresses are compared by.
std::string address_key(const Address& address);

enum class AddressKind { none, sound, malformed };

/// What a value holds. start and length say where the address's text stands
/// in the value (its dirt included), for sound and malformed alike.
struct FoundAddress {
    AddressKind kind = AddressKind::none;
    Address address;      ///< when sound
    std::string problem;  ///< when malformed: why, in a few words
    std::size_t start = 0, length = 0;
};

/// HOST[:PORT] taken as an address of protocol: sound or malformed, never none.
FoundAddress parse_host_port(std::string_view text, Protocol protocol);

/// The first URL of a comment line: its scheme in any case, standing at the
/// start of the value or after a character that is no letter or digit, its
/// text running to the next blank, <, > or ".
FoundAddress comment_address(std::string_view value);

/// The phone field's address: a URL at its start, or a host name with an
/// optional port; none for a phone number.
FoundAddress phone_address(std::string_view value);

/// Where an entry keeps addresses, in the order they are looked at.
constexpr std::array<Field, 3> address_fields = {Field::features1, Field::features2, Field::phone};

/// The address of one of address_fields' values (read back or shown: a
/// trailing blank is dirt either way).
FoundAddress field_address(Field which, std::string_view value);

/// The entry's address: the first sound one of address_fields. kind is none
/// when there is no sound one (malformed ones are left to field_address);
/// where, when given, says which field held it.
FoundAddress entry_address(const BBS& bbs, Field* where = nullptr);

#endif
