/*
 * Lays out one entry in labelled columns, either from a BBS into a string or from a ListReader
 * into a raw buffer. emit_layout fixes the order, labels and widths once and drives the sink it is
 * given through text, value and eol. The sinks differ in their line ends and in where the values
 * come from.
 */
#include "list/entry_layout.h"

#include <cstring>

namespace {

// The entry layout, written once for every kind of sink.
template <class Sink>
void emit_layout(Sink& out) {
    out.eol();
    out.eol();
    out.text("Name:     ");
    out.value(Field::name, 20);
    out.text("          Phone:  ");
    out.value(Field::phone, 20);
    out.eol();
    out.text("Software: ");
    out.value(Field::software, 20);
    out.text("          OS:     ");
    out.value(Field::os, 20);
    out.eol();
    out.text("Hours:    ");
    out.value(Field::hours, 20);
    out.text("          Baud:   ");
    out.value(Field::baud, 7);
    out.eol();
    out.text("Sysop:    ");
    out.value(Field::sysop, 30);
    // The wider sysop value and this shorter label keep the right column in place: 10 + 30 + 8 is
    // 48, as 10 + 20 + 18 is in the lines above.
    out.text("Voice:  ");
    out.value(Field::voice, 15);
    out.eol();
    out.text("Comments: ");
    out.value(Field::features1, 65);
    out.eol();
    out.text("          ");
    out.value(Field::features2, 65);
    out.eol();
}

struct StringSink {
    const BBS& bbs;
    std::string& out;
    template <std::size_t n>
    void text(const char (&literal)[n]) {
        out.append(literal, n - 1);
    }
    void eol() { out.push_back('\n'); }
    // width is a minimum: a longer value is written whole and pushes the rest of its line to the
    // right.
    void value(Field which, std::size_t width) {
        const std::string& text = field_of(bbs, which);
        out += text;
        if (text.size() < width) out.append(width - text.size(), ' ');
    }
};

// Writes into a buffer of layout_size_limit bytes, with CR LF line ends.
struct LayoutSink {
    const ListReader& fp1;
    char* at;
    // -1 matches no Field, so by default no value is folded.
    int folded = -1;
    template <std::size_t n>
    void text(const char (&literal)[n]) {
        std::memcpy(at, literal, n - 1);
        at += n - 1;
    }
    void eol() {
        at[0] = '\r';
        at[1] = '\n';
        at += 2;
    }
    void value(Field which, std::size_t width) {
        char* start = at;
        at = fp1.put_value(which, at);
        if (static_cast<int>(which) == folded)  // as fold_case folds
            for (char* c = start; c < at; ++c)
                if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
        std::size_t written = static_cast<std::size_t>(at - start);
        if (written < width) {
#if KELVORA_SSE2
            // Sixteen spaces at a time, over the value's scribbles and past
            // the width into room that what follows writes over.
            const __m128i spaces = _mm_set1_epi8(' ');
            for (char* p = at; p < start + width; p += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), spaces);
#else
            std::memset(at, ' ', width - written);
#endif
            // The SSE2 stores may run up to 15 bytes past the width. A 6-byte value at width 20
            // gets one store over bytes 6 to 21; at is then set to 20, so the next text covers the
            // extra two.
            at = start + width;
        }
    }
};

}  // namespace

void layout_bbs(const BBS& bbs, std::string& out) {
    StringSink sink{bbs, out};
    emit_layout(sink);
}

char* layout_entry(const ListReader& fp1, char* out) {
    LayoutSink sink{fp1, out};
    emit_layout(sink);
    return sink.at;
}

char* layout_entry(const ListReader& fp1, char* out, Field folded) {
    LayoutSink sink{fp1, out, static_cast<int>(folded)};
    emit_layout(sink);
    return sink.at;
}
