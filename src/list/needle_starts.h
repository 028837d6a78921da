// Where a searched text or an owner line may start in a run of stored
// entries: the look at every byte that lets the reader pass over whole runs
// of entries unsplit.
#ifndef KELVORA_LIST_NEEDLE_STARTS_H
#define KELVORA_LIST_NEEDLE_STARTS_H

#include <string_view>

#include "list/line_value.h"

#if KELVORA_SSE2

/// The places in stored bytes where a folded needle (A-Z folded to a-z) may
/// start in a line's value: its first two bytes in either case (any second
/// byte when that is a space, which may stand for a line end or for a cut at
/// the field's limit), a zero byte, and a CR that no LF follows. A line
/// without such a place cannot hold the needle, so neither can an entry.
/// For an owner line, the places where it may be an account instead.
class NeedleStarts {
public:
    explicit NeedleStarts(std::string_view needle);
    /// The places where a line may be account and nothing else: its last two
    /// bytes (one byte: the byte before it and it) before a CR or an LF, a
    /// zero byte, and a CR that no LF follows.
    static NeedleStarts owner_line(std::string_view account);

    /// False for a needle that every value may hold, or that holds an LF, a
    /// CR or a zero byte, which no value does: there is nothing to pass over.
    /// False for an empty account too.
    bool usable() const { return usable_; }

    /// From entry (where an entry starts) on: the start of the first entry
    /// that holds a place, or of the entry that stop cuts, or entry when the
    /// first place lies in it. Uses the widest loads the processor has; they
    /// read the two bytes after stop too.
    const char* first_entry(const char* entry, const char* stop) const {
        return wide_ ? first_entry_avx2(entry, stop) : first_entry_sse2(entry, stop);
    }

    /// first_entry with sixteen-byte loads, and with thirty-two where
    /// has_avx2() (AVX2 and POPCNT); both are tested against a plain reading.
    const char* first_entry_sse2(const char* entry, const char* stop) const;
    const char* first_entry_avx2(const char* entry, const char* stop) const;
    static bool has_avx2();

    /// Whether p is a place; reads the two bytes after it.
    bool is_place(const char* p) const;

private:
    NeedleStarts() = default;
    const char* entry_holding(const char* entry, const char* p, const char* stop, const char* found,
                              unsigned long long line_ends) const;
    const char* entry_holding_avx2(const char* entry, const char* p, const char* found,
                                   unsigned long long line_ends) const;

    bool usable_ = false;
    bool owner_ = false;
    bool wide_ = false;
    char first_ = 0, first_mask_ = 0, second_ = 0, second_mask_ = 0;
};

#endif

#endif
