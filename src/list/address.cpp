/*
 * Finds internet addresses in an entry's text and brings them to one normalised form. A field's
 * value goes to comment_address or phone_address, which mark off the address's text;
 * parse_host_port then splits host from port, checks both and folds the host's case. The result is
 * none, sound or malformed with a reason, and entry_address passes over everything but a sound
 * one. Nothing is kept between calls.
 */
#include "list/address.h"

namespace {

// The schemes that scheme_at looks for: a protocol missing here is not recognised in text, even if
// scheme_of can name it.
constexpr Protocol protocols[] = {Protocol::telnet, Protocol::ssh, Protocol::rlogin};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// What ends a URL in text: a blank, or what RFC 3986 keeps out of every URL
// so that text can delimit one.
bool ends_url(char c) { return is_blank(c) || c == '<' || c == '>' || c == '"'; }

// What a published list or a sentence leaves after an address: no host
// name or port ends in one of these.
bool is_trailing_dirt(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '.':
        case ':':
        case ',':
        case ';':
        case ')':
        case '>':
        case '!':
        case '?':
        case '\'':
        case '"': return true;
        default: return false;
    }
}

// Strips repeatedly from the end, so "bbs.example.org:23)." loses the dot and then the
// parenthesis. A bare colon at the end goes too, which leaves the default port.
std::string_view without_trailing_dirt(std::string_view text) {
    while (!text.empty() && is_trailing_dirt(text.back())) text.remove_suffix(1);
    return text;
}

// The length of "scheme://" when text starts with one, in any case; 0 otherwise.
std::size_t scheme_at(std::string_view text, Protocol& protocol) {
    for (Protocol p : protocols) {
        std::string_view scheme = scheme_of(p);
        // The 3 is for "://". This check also keeps text[i] below within the text.
        if (text.size() < scheme.size() + 3) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i) same = folded(text[i]) == scheme[i];
        if (same && text.substr(scheme.size(), 3) == "://") {
            protocol = p;
            return scheme.size() + 3;
        }
    }
    return 0;
}

// start and length stay 0 here; comment_address and phone_address fill in the length themselves,
// for malformed results too.
FoundAddress malformed(std::string problem) {
    FoundAddress found;
    found.kind = AddressKind::malformed;
    found.problem = std::move(problem);
    return found;
}

// A host name's characters; anything else (a blank, a byte above 0x7F, a
// user name's @, a path's /) is no part of one.
bool host_name_character(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == '.'; }

FoundAddress parse_url(std::string_view token, std::size_t scheme_length, Protocol protocol) {
    std::string_view rest = without_trailing_dirt(token.substr(scheme_length));
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // the empty path of telnet://host/
    return parse_host_port(rest, protocol);
}

}  // namespace

const char* scheme_of(Protocol protocol) {
    switch (protocol) {
        case Protocol::ssh: return "ssh";
        case Protocol::rlogin: return "rlogin";
        case Protocol::telnet: break;
    }
    return "telnet";
}

// Used in both directions: parse_host_port fills in a missing port from here, and address_url
// leaves out a port equal to it. The two must agree for a shortened URL to read back as the same
// address.
unsigned default_port(Protocol protocol) {
    switch (protocol) {
        case Protocol::ssh: return 22;
        case Protocol::rlogin: return 513;
        case Protocol::telnet: break;
    }
    return 23;
}

std::string address_url(const Address& address) {
    std::string url = std::string(scheme_of(address.protocol)) + "://" + address.host;
    if (address.port != default_port(address.protocol)) url += ":" + std::to_string(address.port);
    return url;
}

std::string address_key(const Address& address) {
    return std::string(scheme_of(address.protocol)) + "://" + address.host + ":" + std::to_string(address.port);
}

FoundAddress parse_host_port(std::string_view text, Protocol protocol) {
    // Taken before the trimming, so that the reported length still covers the dirt.
    std::size_t length = text.size();
    text = without_trailing_dirt(text);
    std::string_view host, port;
    FoundAddress found;
    if (!text.empty() && text.front() == '[') {
        // An IPv6 address, in brackets as in a URL.
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return malformed("no ] after the IPv6 address");
        host = text.substr(1, close - 1);
        std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return malformed("text after the IPv6 address");
        if (!after.empty()) port = after.substr(1);
        if (host.empty()) return malformed("no host name");
        for (char c : host)
            if (!is_digit(c) && !(folded(c) >= 'a' && folded(c) <= 'f') && c != ':' && c != '.')
                return malformed("a character no IPv6 address holds");
        found.address.host = "[";
        for (char c : host) found.address.host.push_back(folded(c));
        found.address.host += "]";
    } else {
        // The split is at the first colon; a second one ends up in port and is refused below. Dots
        // before the colon were out of reach of the trimming above, so "bbs.example.org.:23" loses
        // its dot only now.
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        if (host.empty()) return malformed("no host name");
        for (char c : host) {
            if (c == '@') return malformed("a user name before the host");
            if (c == '/') return malformed("a path after the host");
            if (!host_name_character(c)) return malformed("a character no host name holds");
        }
        if (host.front() == '.' || host.find("..") != std::string_view::npos)
            return malformed("an empty part between dots");
        if (host.size() > 253) return malformed("a host name longer than 253 characters");
        found.address.host.reserve(host.size());
        for (char c : host) found.address.host.push_back(folded(c));
    }
    found.address.protocol = protocol;
    found.address.port = default_port(protocol);
    if (!port.empty()) {
        if (port.find(':') != std::string_view::npos) return malformed("more than one colon");
        if (port.find('/') != std::string_view::npos) return malformed("a path after the port");
        unsigned long value = 0;
        for (char c : port) {
            if (!is_digit(c)) return malformed("a port that is no number");
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Stopping here keeps value from overflowing on a long run of digits: it can reach at
            // most 65535 * 10 + 9 = 655359. Characters after this point are not looked at, as the
            // port is refused anyway.
            if (value > 65535) break;
        }
        if (value == 0 || value > 65535) {
            std::string shown = port.size() <= 12 ? std::string(port) : std::string(port.substr(0, 12)) + "...";
            return malformed("port " + shown + " out of range (1 to 65535)");
        }
        found.address.port = static_cast<unsigned>(value);
    }
    found.kind = AddressKind::sound;
    found.length = length;
    return found;
}

FoundAddress comment_address(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0 && (is_letter(value[i - 1]) || is_digit(value[i - 1]))) continue;
        Protocol protocol;
        std::size_t scheme_length = scheme_at(value.substr(i), protocol);
        if (scheme_length == 0) continue;
        std::size_t end = i;
        while (end < value.size() && !ends_url(value[end])) ++end;
        FoundAddress found = parse_url(value.substr(i, end - i), scheme_length, protocol);
        found.start = i;
        found.length = end - i;
        return found;
    }
    return FoundAddress{};
}

FoundAddress phone_address(std::string_view value) {
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    FoundAddress found;
    Protocol protocol;
    if (std::size_t scheme_length = scheme_at(value, protocol)) {
        std::size_t end = 0;
        while (end < value.size() && !ends_url(value[end])) ++end;
        found = parse_url(value.substr(0, end), scheme_length, protocol);
        found.length = end;
        return found;
    }
    bool letter = false, dot = false;
    for (char c : value) {
        if (is_blank(c)) return found;
        letter = letter || is_letter(c);
        dot = dot || c == '.';
    }
    // Without a scheme, both a letter and a dot are needed, so "555.123.4567" stays a phone
    // number, and so does a bare numeric IPv4 address. "bbs.example.org:2323" passes and is read
    // as telnet.
    if (!letter || !dot) return found;
    found = parse_host_port(value, Protocol::telnet);
    found.length = value.size();
    return found;
}

FoundAddress field_address(Field which, std::string_view value) {
    if (which == Field::phone) return phone_address(value);
    if (which == Field::features1 || which == Field::features2) return comment_address(value);
    return FoundAddress{};
}

FoundAddress entry_address(const BBS& bbs, Field* where) {
    for (Field which : address_fields) {
        FoundAddress found = field_address(which, field_of(bbs, which));
        // A malformed address does not end the search: a bad URL in features1 still lets a sound
        // phone host be found. where is written only on success.
        if (found.kind != AddressKind::sound) continue;
        if (where) *where = which;
        return found;
    }
    return FoundAddress{};
}
