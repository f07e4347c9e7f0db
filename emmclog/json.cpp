// --json: one object per run and one per phone (JSON Lines); the field names are listed in the
// README. Written by hand into one buffer: a general JSON library cost the bulk of the time.
#include <charconv>
#include <cmath>
#include <cstring>

#include "report.h"

namespace emmclog {

namespace {

// Bytes that start a UTF-8 sequence and how many continuation bytes follow, with the range the
// first continuation byte must lie in (no overlong forms, surrogates or code points above
// U+10FFFF).
struct Lead {
    // Count of continuation bytes; 0 marks a byte that cannot start a sequence, so str() replaces
    // it at once.
    int more;
    // Range for the first continuation byte only; str() holds every later one to 0x80..0xBF.
    unsigned char lo, hi;
};

// Lead bytes C0, C1 and F5..FF, and continuation bytes 80..BF met on their own, fall through to
// {0,0,0}. The narrowed ranges do the checking: after E0 the next byte must be at least A0, which
// shuts out overlong three-byte forms; after ED at most 9F, which shuts out surrogates; after F0
// at least 90; after F4 at most 8F, which stops at U+10FFFF.
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// Appends JSON text to buf; first_ says whether the next key or item opens its container and so
// needs no comma. Callers keep the shape balanced themselves: each open() needs its close(), and
// each key() must be followed by exactly one value.
class Json {
public:
    // Public so writers can swap or move it out whole.
    std::string buf;

    void raw(std::string_view s) { buf.append(s); }
    // tmp holds an optional comma, two quotes and a colon around the N-1 characters of the key (N
    // counts the terminating null), at most N+3 bytes. For "kind" as a second field (N=5) it holds
    // ,"kind": which is 8 bytes.
    template <size_t N>
    void key(const char (&k)[N]) {
        // Keys are ours and plain: no escaping needed.
        char tmp[N + 4];
        size_t n = 0;
        if (!first_) tmp[n++] = ',';
        first_ = false;
        tmp[n++] = '"';
        std::memcpy(tmp + n, k, N - 1);
        n += N - 1;
        tmp[n++] = '"';
        tmp[n++] = ':';
        buf.append(tmp, n);
    }
    // first_ true makes the container's first key or item skip its comma.
    void open(char c) {
        buf += c;
        first_ = true;
    }
    // The container just closed was a value, so whatever follows it in the parent needs a comma.
    void close(char c) {
        buf += c;
        first_ = false;
    }
    // Go on with an object whose first fields were written elsewhere.
    void resume() { first_ = false; }
    // Array elements call this before writing themselves, as key() does for fields.
    void item() {
        if (!first_) buf += ',';
        first_ = false;
    }

    // A log's text: escaped, and bytes that are not UTF-8 become U+FFFD (one per broken sequence).
    void str(std::string_view s) {
        buf += '"';
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        // plain marks where a stretch of unchanged bytes starts; flush() appends s[plain, i) in
        // one piece rather than byte by byte, so it must run before any escape or replacement is
        // appended.
        size_t n = s.size(), i = 0, plain = 0;
        auto flush = [&] { buf.append(s.data() + plain, i - plain); };
        while (i < n) {
            unsigned char c = p[i];
            // Printable ASCII other than quote and backslash stays in the plain stretch.
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                Lead l = lead_of(c);
                size_t k = 1;
                bool ok = l.more > 0;
                if (ok) {
                    // Example: E2 82 AC checks 82 against 80..BF at k=1 and AC against 80..BF at
                    // k=2; both pass, so the three bytes are kept as they are.
                    for (; k <= static_cast<size_t>(l.more); ++k) {
                        // A sequence cut by the end of s stops with k counting the bytes it has,
                        // so E2 82 at the very end becomes one U+FFFD for both bytes.
                        if (i + k >= n) {
                            ok = false;
                            break;
                        }
                        unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
                        // Example: C3 28 fails at k=1 since 28 is below 80, so only C3 is replaced
                        // and 28 is read again as a plain '('.
                        if (p[i + k] < lo || p[i + k] > hi) {
                            ok = false;
                            break;
                        }
                    }
                }
                if (ok) {
                    i += static_cast<size_t>(l.more) + 1;
                    continue;
                }
                flush();
                // U+FFFD encoded in UTF-8.
                buf += "\xEF\xBF\xBD";
                i += k;  // the valid start of a sequence goes as one; the byte that broke it is
                         // read again
                plain = i;
                continue;
            }
            flush();
            switch (c) {
                case '"':
                    buf += "\\\"";
                    break;
                case '\\':
                    buf += "\\\\";
                    break;
                case '\b':
                    buf += "\\b";
                    break;
                case '\f':
                    buf += "\\f";
                    break;
                case '\n':
                    buf += "\\n";
                    break;
                case '\r':
                    buf += "\\r";
                    break;
                case '\t':
                    buf += "\\t";
                    break;
                default: {
                    static const char digits[] = "0123456789abcdef";
                    buf += "\\u00";
                    buf += digits[c >> 4];
                    buf += digits[c & 15];
                }
            }
            ++i;
            plain = i;
        }
        // The plain tail after the last escape or replacement.
        flush();
        buf += '"';
    }
    // An empty string stands for a missing text, so it is written as null, never as "".
    void str_or_null(const std::string& s) {
        if (s.empty()) {
            null();
        } else {
            str(s);
        }
    }
    void null() { buf.append("null", 4); }

    // One value of the kinds a run holds; a missing optional is null, a double a number.
    void value(bool b) {
        if (b) {
            buf.append("true", 4);
        } else {
            buf.append("false", 5);
        }
    }
    // Without this a const char* would choose value(bool), since a pointer converts to bool by a
    // standard conversion and to std::string only by a user-defined one.
    void value(const char* s) { str(s); }
    void value(const std::string& s) { str(s); }
    void value(int v) { integer(v); }
    void value(int64_t v) { integer(v); }
    void value(uint64_t v) { integer(v); }
    // As a non-template this wins over the template below for optional<double>, so doubles go
    // through number() and not integer().
    void value(const std::optional<double>& v) { number(v); }
    template <typename T>
    void value(const std::optional<T>& v) {
        if (v) {
            integer(*v);
        } else {
            null();
        }
    }
    // A key and its value.
    template <size_t N, typename T>
    void field(const char (&k)[N], const T& v) {
        key(k);
        value(v);
    }
    // A text field that is null when empty.
    template <size_t N>
    void text_or_null(const char (&k)[N], const std::string& s) {
        key(k);
        str_or_null(s);
    }
    template <typename T>
    void integer(T v) {
        // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf.append(tmp, r.ptr);
    }
    // The shortest decimal that reads back as the same double, always with a fraction ("12.0");
    // null for what JSON has no number for.
    void number(const std::optional<double>& v) {
        if (!v || !std::isfinite(*v)) return null();
        // As number_text() writes it, without a string per number.
        char tmp[400];
        // With no precision given, to_chars writes the shortest form that reads back the same;
        // fixed notation has no exponent, so 1e300 comes out as 301 digits, which is why tmp is
        // large.
        auto r = std::to_chars(tmp, tmp + sizeof tmp, *v, std::chars_format::fixed);
        std::string_view s(tmp, static_cast<size_t>(r.ptr - tmp));
        buf.append(s);
        // 12 comes out as "12" and becomes "12.0"; 0.5 stays "0.5".
        if (s.find('.') == std::string_view::npos) buf += ".0";
    }

private:
    bool first_ = true;
};

// Opens a run object and writes its first three fields, leaving it open; run_rest() continues it
// after a comma and closes it.
void run_head(Json& j, const std::string& phone, std::optional<Verdict> verdict) {
    j.open('{');
    j.key("type");
    j.raw("\"run\"");
    j.field("phone", phone);
    j.key("phone_verdict");
    if (verdict) {
        j.str(verdict_name(*verdict));
    } else {
        j.null();
    }
}

// Any kind other than 'W' is named read; the failure's pass is checked for W or R before this is
// called.
const char* pass_kind(char kind) {
    return kind == 'W' ? "write" : "read";
}

// The passes of a cycle, or of an address check (which has no pattern, and one size for both).
void passes(Json& j, const std::vector<Pass>& passes, bool cycle) {
    j.key("passes");
    j.open('[');
    for (const Pass& p : passes) {
        j.item();
        j.open('{');
        j.field("kind", pass_kind(p.kind));
        // Address check passes leave out pattern and size.
        if (cycle) {
            j.field("pattern", p.pattern);
            j.field("size", p.size);
        }
        j.field("done", p.done);
        j.field("elapsed_ms", p.elapsed_ms);
        j.field("speed_mib_s", p.speed);
        j.close('}');
    }
    j.close(']');
}

// Called only when r.check holds a value, as run_rest checks first.
void address_check(Json& j, const Run& r) {
    const AddressCheck& c = *r.check;
    j.open('{');
    j.field("userdata_bytes", c.size);
    j.text_or_null("nonce", c.nonce);
    j.field("result", check_result(r));
    passes(j, c.passes, false);
    j.field("bad_sectors", c.bad_sectors);
    j.field("sectors", c.sectors);
    j.key("first_bad");
    j.open('[');
    for (const BadSector& b : c.first_bad) {
        j.item();
        j.open('{');
        j.field("at", b.at);
        j.field("problem", b.problem);
        j.field("written_for", b.written_for);
        j.close('}');
    }
    j.close(']');
    j.field("keeps_bytes", c.keeps);
    j.key("alias");
    if (c.alias) {
        j.open('{');
        j.field("length", c.alias->length);
        j.field("at", c.alias->at);
        j.field("written_at", c.alias->written_at);
        j.close('}');
    } else {
        j.null();
    }
    j.text_or_null("error", c.error);
    j.text_or_null("error_op", c.error_op);
    j.field("error_at", c.error_at);
    j.close('}');
}

// Everything after the phone's fields: it can be written before the phone is known.
void run_rest(Json& j, const Run& r) {
    // Starts with a comma, since run_head's fields, or resume() in run_text, left first_ false.
    j.field("kind", kind_name(r));
    j.text_or_null("cid", r.cid);
    j.text_or_null("serial", r.serial);
    j.field("file", r.file);
    j.field("run", r.index);
    j.field("line", r.line);
    j.field("console", r.console);
    j.field("verdict", verdict_name(r.verdict));
    j.field("reason", describe(r));
    j.field("request", r.request);
    j.field("vendor_id", r.vendor_id);
    j.key("maker");
    if (r.vendor_id) {
        j.str(maker_name(r.vendor_id));
    } else {
        j.null();
    }
    j.text_or_null("cid_note", r.cid_note);
    j.key("report");
    j.open('[');
    for (const ReportLine& l : r.report) {
        j.item();
        j.open('{');
        j.field("label", l.label);
        j.field("value", l.value);
        j.close('}');
    }
    j.close(']');
    j.field("report_fallback", r.report_fallback);
    j.field("bad_block_ecode", r.bad_block_ecode);
    j.key("wear");
    if (r.wear_seen) {
        j.open('{');
        j.field("available", r.wear.life_a.has_value());
        j.field("life_time_a", r.wear.life_a);
        j.field("life_time_b", r.wear.life_b);
        j.text_or_null("life_time_a_text", r.wear.life_a_text);
        j.text_or_null("life_time_b_text", r.wear.life_b_text);
        j.field("pre_eol", r.wear.pre_eol);
        j.text_or_null("pre_eol_text", r.wear.pre_eol_text);
        j.field("alert", wear_alert(r.wear));
        j.close('}');
    } else {
        j.null();
    }
    j.field("cycles_planned", r.cycles_planned);
    j.field("cycles_done", r.cycles_done);
    j.key("cycles");
    j.open('[');
    for (const Cycle& c : r.cycles) {
        j.item();
        j.open('{');
        j.field("cycle", c.number);
        j.key("pattern");
        // A negative pattern stands for none and is written as null.
        if (c.pattern < 0) {
            j.null();
        } else {
            j.integer(c.pattern);
        }
        j.field("completed", c.completed);
        passes(j, c.passes, true);
        j.close('}');
    }
    j.close(']');
    j.field("slowest_write_mib_s", r.slowest('W'));
    j.field("slowest_read_mib_s", r.slowest('R'));
    j.key("failure");
    if (r.failure) {
        const Failure& f = *r.failure;
        j.open('{');
        j.field("kind", f.kind);
        j.field("text", f.text);
        j.field("cycle", f.cycle);
        j.key("pass");
        if (f.pass == 'W' || f.pass == 'R') {
            j.str(pass_kind(f.pass));
        } else {
            j.null();
        }
        j.field("base", f.base);
        j.field("offset", f.offset);
        j.field("byte", f.byte);
        j.field("chunk", f.chunk);
        j.close('}');
    } else {
        j.null();
    }
    j.key("request_cleared");
    // Only a passed run that is not an address check says whether its request was cleared; every
    // other run gets null.
    if (r.verdict == Verdict::pass && !r.check) {
        j.value(!r.request_not_cleared);
    } else {
        j.null();
    }
    j.key("wipe");
    if (r.wipe) {
        j.open('{');
        j.text_or_null("method", r.wipe->method);
        j.field("result", r.wipe->result);
        j.field("secure_discard_refused", r.wipe->secure_refused);
        j.field("length", r.wipe->length);
        j.close('}');
    } else {
        j.null();
    }
    j.key("address_check");
    if (r.check) {
        address_check(j, r);
    } else {
        j.null();
    }
    j.key("damaged_lines");
    j.open('[');
    for (uint64_t l : r.damaged_lines) {
        j.item();
        j.integer(l);
    }
    j.close(']');
    j.field("unknown_lines", r.unknown_lines);
    j.key("unknown_samples");
    j.open('[');
    for (const std::string& s : r.unknown_samples) {
        j.item();
        j.str(s);
    }
    j.close(']');
    j.field("cut_lines", r.cut_lines);
    // Closes the object run_head opened and ends its JSON Lines record.
    j.close('}');
    j.raw("\n");
}

// Builds output in j_ and writes it to out_ in pieces of 1 MiB or more, or whole after a run, at
// end() and on destruction.
class JsonWriter : public Writer {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}
    ~JsonWriter() override { flush(true); }
    // A run whose phone is already known is written head and rest at once, and everything buffered
    // is flushed.
    void run(const Run& r) override {
        run_head(j_, r.phone, r.phone_verdict);
        run_rest(j_, r);
        flush(true);
    }
    // Appends the run's text to out behind PHONE_MARK, which fill() later replaces with the head
    // carrying the phone's key and verdict. The two swaps let run_rest append straight into the
    // caller's string without copying it; resume() makes the first field start with a comma.
    void run_text(const Run& r, std::string& out) override {
        out += PHONE_MARK;  // the object's first fields
        text_.buf.swap(out);
        text_.resume();
        run_rest(text_, r);
        text_.buf.swap(out);
    }
    void fill(std::string_view s, const std::string& key, std::optional<Verdict> v) override {
        // The head depends only on the phone's key and verdict, so it is rebuilt only when they
        // change; fill is called once per read-back window and once more for the held text of each
        // phone.
        if (key != head_key_ || v != head_verdict_) {
            Json h;
            run_head(h, key, v);
            head_ = std::move(h.buf);
            head_key_ = key;
            head_verdict_ = v;
        }
        // Text between marks is copied as it is; each mark becomes the cached head.
        each_mark(
            s, [&](std::string_view t) { j_.raw(t); }, [&](char) { j_.raw(head_); });
        flush(false);
    }
    void phone(const Phone& p) override {
        Json& j = j_;
        j.open('{');
        j.key("type");
        j.raw("\"phone\"");
        j.field("phone", p.key);
        j.field("keyed_by", p.by_cid ? "cid" : "path");
        j.text_or_null("serial", p.serial);
        j.field("verdict", verdict_name(p.verdict));
        j.field("runs", p.runs);
        j.field("idle_boots", p.idle);
        j.field("latest_log", p.latest_log);
        j.key("deciding_run");
        // With no deciding run, the reason tells a phone with only idle boots from one with no run
        // at all.
        if (p.deciding) {
            run_ref(*p.deciding);
            j.field("reason", describe(*p.deciding));
        } else {
            j.null();
            j.field("reason", p.idle ? "only idle boots" : "no run in its logs");
        }
        j.field("address_checks", p.checks);
        j.key("address_check");
        if (p.check) {
            run_ref(*p.check);
        } else {
            j.null();
        }
        j.field("alert", phone_alert(p));
        j.text_or_null("notes", phone_notes(p));
        j.close('}');
        j.raw("\n");
        flush(false);
    }
    void end(const Totals&) override { flush(true); }

private:
    // Where a run is: its file and its number there.
    void run_ref(const Run& r) {
        j_.open('{');
        j_.field("file", r.file);
        j_.field("run", r.index);
        j_.close('}');
    }
    // Written in large pieces: a write per run costs more than the run's text.
    void flush(bool all) {
        // 1 << 20 is 1 MiB; smaller amounts wait unless all is asked for.
        if (!all && j_.buf.size() < (1 << 20)) return;
        out_.write(j_.buf.data(), static_cast<std::streamsize>(j_.buf.size()));
        j_.buf.clear();
    }
    std::ostream& out_;
    Json j_;                       // the output
    Json text_;                    // runs before their phone is known
    // head_ is the serialized head for head_key_ and head_verdict_.
    std::string head_, head_key_;  // the head of the phone's runs, made once per phone
    std::optional<Verdict> head_verdict_;
};

}  // namespace

std::unique_ptr<Writer> json_writer(std::ostream& out) {
    return std::make_unique<JsonWriter>(out);
}

}  // namespace emmclog
