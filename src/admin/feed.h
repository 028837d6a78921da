// Feeds: a board's own entries as a snapshot that other boards apply, one
// origin each, and the imported entries' owner that no account can equal.
//
// A feed is JSON Lines: a header line
//   {"kelvora-feed":1,"origin":"board-a","generated":"2027-01-03T01:30:00Z","entries":1}
// then one object a line with the ten fields but owner, in UTF-8.
#ifndef KELVORA_ADMIN_FEED_H
#define KELVORA_ADMIN_FEED_H

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/output.h"
#include "list/file_system.h"

namespace admin {

/// Entries imported from origin NAME are owned "feed:NAME"; the door
/// refuses an account holding ':', so no caller owns them.
constexpr std::string_view feed_owner_prefix = "feed:";
/// The namespace the feed's signature is made in (ssh-keygen -Y ... -n).
constexpr const char* feed_signature_namespace = "kelvora-feed";
/// The longest origin name.
constexpr std::size_t longest_origin = 64;

/// Why name cannot be an origin, or empty when it can: 1 to 64 bytes of
/// a-z, 0-9, '.', '-' and '_', the first a letter or a digit.
std::string origin_problem(const std::string& name);

/// Whether text is a UTC time as a feed's header writes it,
/// YYYY-MM-DDTHH:MM:SSZ, and a real one.
bool is_feed_time(const std::string& text);
/// The time now in that form.
std::string feed_time_now();

struct FeedExportOptions {
    std::string list;
    std::string origin;
};

/// Writes the feed of the list's own entries (none owned "feed:...") to
/// out. The entries wait in an unnamed temporary file (under $TMPDIR, else
/// /tmp) until they are counted for the header.
int export_feed(const FeedExportOptions& options, Output& out, FileSystem& fs = system_files());

struct FeedImportOptions {
    std::string list;
    std::string feed;
    std::string allowed_signers;  ///< empty: no signature is checked (then unsigned_ok must be set)
    std::string signature;        ///< empty: feed + ".sig"
    bool unsigned_ok = false;
    bool force = false;
};

/// Checks the feed whole (its signature, header, count and every entry),
/// then under the list's lock replaces the entries owned "feed:ORIGIN" by
/// the feed's in one rewrite, and records the feed as applied in LIST.feeds.
/// Refuses, writing nothing, with exit_problems: a bad signature or feed, a
/// feed not newer than the last applied for its origin, or one that would
/// remove more than half of the origin's entries (unless force).
int import_feed(const FeedImportOptions& options, Output& out, FileSystem& fs = system_files());

/// What ssh-keygen made of a feed's signature.
struct SignatureCheck {
    enum class Verdict { good, bad, not_run };
    Verdict verdict = Verdict::good;
    std::string why;  ///< bad: what it said; not_run: why it could not run or read the feed
};

/// Runs ssh-keygen -Y verify (allowed signers, origin as the identity, the
/// feed's namespace, the signature file) with the bytes of fd, read through
/// fs from its start, on its standard input; digest gets theirs.
SignatureCheck verify_feed_signature(FileSystem& fs, int fd, const std::string& allowed_signers,
                                     const std::string& origin, const std::string& signature, std::uint64_t& digest);

}  // namespace admin

#endif
