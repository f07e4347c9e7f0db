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
    int more;
    unsigned char lo, hi;
};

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

class Json {
public:
    std::string buf;

    void raw(std::string_view s) { buf.append(s); }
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
    void open(char c) {
        buf += c;
        first_ = true;
    }
    void close(char c) {
        buf += c;
        first_ = false;
    }
    // Go on with an object whose first fields were written elsewhere.
    void resume() { first_ = false; }
    void item() {
        if (!first_) buf += ',';
        first_ = false;
    }

    // A log's text: escaped, and bytes that are not UTF-8 become U+FFFD (one per broken sequence).
    void str(std::string_view s) {
        buf += '"';
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        size_t n = s.size(), i = 0, plain = 0;
        auto flush = [&] { buf.append(s.data() + plain, i - plain); };
        while (i < n) {
            unsigned char c = p[i];
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                Lead l = lead_of(c);
                size_t k = 1;
                bool ok = l.more > 0;
                if (ok) {
                    for (; k <= static_cast<size_t>(l.more); ++k) {
                        if (i + k >= n) {
                            ok = false;
                            break;
                        }
                        unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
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
        flush();
        buf += '"';
    }
    void str_or_null(const std::string& s) {
        if (s.empty()) {
            null();
        } else {
            str(s);
        }
    }
    void null() { buf.append("null", 4); }
    void boolean(bool b) {
        if (b) {
            buf.append("true", 4);
        } else {
            buf.append("false", 5);
        }
    }
    template <typename T>
    void integer(T v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf.append(tmp, r.ptr);
    }
    template <typename T>
    void opt(const std::optional<T>& v) {
        if (v) {
            integer(*v);
        } else {
            null();
        }
    }
    // The shortest decimal that reads back as the same double, always with a fraction ("12.0");
    // null for what JSON has no number for.
    void number(const std::optional<double>& v) {
        if (!v || !std::isfinite(*v)) return null();
        // As number_text() writes it, without a string per number.
        char tmp[400];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, *v, std::chars_format::fixed);
        std::string_view s(tmp, static_cast<size_t>(r.ptr - tmp));
        buf.append(s);
        if (s.find('.') == std::string_view::npos) buf += ".0";
    }

private:
    bool first_ = true;
};

void run_head(Json& j, const std::string& phone, std::optional<Verdict> verdict) {
    j.open('{');
    j.key("type");
    j.raw("\"run\"");
    j.key("phone");
    j.str(phone);
    j.key("phone_verdict");
    if (verdict) {
        j.str(verdict_name(*verdict));
    } else {
        j.null();
    }
}

// Everything after the phone's fields: it can be written before the phone is known.
void run_rest(Json& j, const Run& r) {
    j.key("cid");
    j.str_or_null(r.cid);
    j.key("serial");
    j.str_or_null(r.serial);
    j.key("file");
    j.str(r.file);
    j.key("run");
    j.integer(r.index);
    j.key("line");
    j.integer(r.line);
    j.key("console");
    j.boolean(r.console);
    j.key("verdict");
    j.str(verdict_name(r.verdict));
    j.key("reason");
    j.str(describe(r));
    j.key("request");
    j.opt(r.request);
    j.key("vendor_id");
    j.opt(r.vendor_id);
    j.key("maker");
    if (r.vendor_id) {
        j.str(maker_name(r.vendor_id));
    } else {
        j.null();
    }
    j.key("cid_note");
    j.str_or_null(r.cid_note);
    j.key("report");
    j.open('[');
    for (const ReportLine& l : r.report) {
        j.item();
        j.open('{');
        j.key("label");
        j.str(l.label);
        j.key("value");
        j.str(l.value);
        j.close('}');
    }
    j.close(']');
    j.key("report_fallback");
    j.boolean(r.report_fallback);
    j.key("bad_block_ecode");
    j.opt(r.bad_block_ecode);
    j.key("wear");
    if (r.wear_seen) {
        j.open('{');
        j.key("available");
        j.boolean(r.wear.life_a.has_value());
        j.key("life_time_a");
        j.opt(r.wear.life_a);
        j.key("life_time_b");
        j.opt(r.wear.life_b);
        j.key("life_time_a_text");
        j.str_or_null(r.wear.life_a_text);
        j.key("life_time_b_text");
        j.str_or_null(r.wear.life_b_text);
        j.key("pre_eol");
        j.opt(r.wear.pre_eol);
        j.key("pre_eol_text");
        j.str_or_null(r.wear.pre_eol_text);
        j.key("alert");
        j.boolean(wear_alert(r.wear));
        j.close('}');
    } else {
        j.null();
    }
    j.key("cycles_planned");
    j.integer(r.cycles_planned);
    j.key("cycles_done");
    j.integer(r.cycles_done);
    j.key("cycles");
    j.open('[');
    for (const Cycle& c : r.cycles) {
        j.item();
        j.open('{');
        j.key("cycle");
        j.integer(c.number);
        j.key("pattern");
        if (c.pattern < 0) {
            j.null();
        } else {
            j.integer(c.pattern);
        }
        j.key("completed");
        j.boolean(c.completed);
        j.key("passes");
        j.open('[');
        for (const Pass& p : c.passes) {
            j.item();
            j.open('{');
            j.key("kind");
            j.raw(p.kind == 'W' ? "\"write\"" : "\"read\"");
            j.key("pattern");
            j.integer(p.pattern);
            j.key("size");
            j.opt(p.size);
            j.key("done");
            j.boolean(p.done);
            j.key("elapsed_ms");
            j.opt(p.elapsed_ms);
            j.key("speed_mib_s");
            j.number(p.speed);
            j.close('}');
        }
        j.close(']');
        j.close('}');
    }
    j.close(']');
    j.key("slowest_write_mib_s");
    j.number(r.slowest('W'));
    j.key("slowest_read_mib_s");
    j.number(r.slowest('R'));
    j.key("failure");
    if (r.failure) {
        const Failure& f = *r.failure;
        j.open('{');
        j.key("kind");
        j.str(f.kind);
        j.key("text");
        j.str(f.text);
        j.key("cycle");
        j.integer(f.cycle);
        j.key("pass");
        if (f.pass == 'W' || f.pass == 'R') {
            j.raw(f.pass == 'W' ? "\"write\"" : "\"read\"");
        } else {
            j.null();
        }
        j.key("base");
        j.opt(f.base);
        j.key("offset");
        j.opt(f.offset);
        j.key("byte");
        j.opt(f.byte);
        j.key("chunk");
        j.opt(f.chunk);
        j.close('}');
    } else {
        j.null();
    }
    j.key("request_cleared");
    if (r.verdict == Verdict::pass) {
        j.boolean(!r.request_not_cleared);
    } else {
        j.null();
    }
    j.key("wipe");
    if (r.wipe) {
        j.open('{');
        j.key("method");
        j.str_or_null(r.wipe->method);
        j.key("result");
        j.str(r.wipe->result);
        j.key("secure_discard_refused");
        j.boolean(r.wipe->secure_refused);
        j.key("length");
        j.integer(r.wipe->length);
        j.close('}');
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
    j.key("unknown_lines");
    j.integer(r.unknown_lines);
    j.key("unknown_samples");
    j.open('[');
    for (const std::string& s : r.unknown_samples) {
        j.item();
        j.str(s);
    }
    j.close(']');
    j.key("cut_lines");
    j.integer(r.cut_lines);
    j.close('}');
    j.raw("\n");
}

class JsonWriter : public Writer {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}
    void run(const Run& r) override {
        run_head(j_, r.phone, r.phone_verdict);
        run_rest(j_, r);
        flush();
    }
    void text(std::string_view s) override {
        out_.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    void phone(const Phone& p) override {
        Json& j = j_;
        j.open('{');
        j.key("type");
        j.raw("\"phone\"");
        j.key("phone");
        j.str(p.key);
        j.key("keyed_by");
        j.raw(p.by_cid ? "\"cid\"" : "\"path\"");
        j.key("serial");
        j.str_or_null(p.serial);
        j.key("verdict");
        j.str(verdict_name(p.verdict));
        j.key("runs");
        j.integer(p.runs);
        j.key("idle_boots");
        j.integer(p.idle);
        j.key("latest_log");
        j.str(p.latest_log);
        j.key("deciding_run");
        if (p.deciding) {
            j.open('{');
            j.key("file");
            j.str(p.deciding->file);
            j.key("run");
            j.integer(p.deciding->index);
            j.close('}');
            j.key("reason");
            j.str(describe(*p.deciding));
        } else {
            j.null();
            j.key("reason");
            j.str(p.idle ? "only idle boots" : "no run in its logs");
        }
        j.close('}');
        j.raw("\n");
        flush();
    }
    void end(const Totals&) override {}

private:
    void flush() {
        out_.write(j_.buf.data(), static_cast<std::streamsize>(j_.buf.size()));
        j_.buf.clear();
    }
    std::ostream& out_;
    Json j_;
};

}  // namespace

void json_run_rest(const Run& r, std::string& out) {
    Json j;
    j.buf.swap(out);
    j.resume();  // the head has the object's first fields
    run_rest(j, r);
    j.buf.swap(out);
}

std::string json_run_head(const std::string& phone, std::optional<Verdict> verdict) {
    Json j;
    run_head(j, phone, verdict);
    return std::move(j.buf);
}

std::unique_ptr<Writer> json_writer(std::ostream& out) {
    return std::make_unique<JsonWriter>(out);
}

}  // namespace emmclog
