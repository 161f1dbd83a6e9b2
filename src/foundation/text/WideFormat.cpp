/*
 * Formats a UTF-16 printf-style format against a typed argument list rather than a va_list.
 * FormatArgsWithin walks the format, parses each directive into a Directive, takes arguments in
 * order and checks each argument's Kind against the conversion. A mismatch, a missing argument or
 * an unknown conversion writes a "%!...(reason)!" marker instead of reading the argument.
 * FormatInteger renders integers, FormatDouble hands floating values to snprintf, and Pad applies
 * the width. An optional unit limit lets FormatToBuffer stop once the buffer is full.
 */
#include "foundation/text/WideFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zeltext.h>

namespace Ambertide::text {
namespace {

using Kind = FormatArg::Kind;

// Holds one parsed directive; width and precision are -1 when the format gives none.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    // LongLong and Int64 select 64-bit integers. Short narrows integers and characters and picks
    // narrow text. Long and Wide pick wide text for %S.
    enum class Size { Default, Short, Long, LongLong, Int64, Wide } size = Size::Default;
    char16_t conv = 0;
};

// Narrow arguments are UTF-8; bytes that start no well-formed sequence each show as U+FFFD.
void AppendNarrow(std::u16string& out, std::string_view s) {
    // i moves forward only inside NextUtf8, which is given it along with the text.
    for (size_t i = 0; i < s.size();) {
        zel::text::AppendUtf16(
            out, zel::text::NextUtf8(s, i).value_or(zel::text::kReplacementCharacter));
    }
}

// Appends at most what keeps `out` within `limit` units.
void AppendWithin(std::u16string& out, std::u16string_view part, size_t limit) {
    // With out at 8 units, a limit of 10 and part "abcd", only "ab" is appended. An npos limit
    // appends everything.
    if (out.size() < limit) {
        out.append(part.substr(0, limit - out.size()));
    }
}

void AppendWithin(std::u16string& out, size_t count, char16_t c, size_t limit) {
    if (out.size() < limit) {
        out.append(std::min(count, limit - out.size()), c);
    }
}

// Appends the body padded to the directive's width; what would pass `limit` units is left out
// (a text of megabytes costs nothing beyond what is kept).
void Pad(std::u16string& out, const Directive& dir, std::u16string_view body, bool allowZero,
         size_t signLen, size_t limit = std::u16string::npos) {
    // No width counts as 0, so the body is written unpadded.
    const size_t width = dir.width < 0 ? 0 : static_cast<size_t>(dir.width);
    if (body.size() >= width) {
        AppendWithin(out, body, limit);
        return;
    }
    const size_t fill = width - body.size();
    if (dir.left) {
        AppendWithin(out, body, limit);
        AppendWithin(out, fill, u' ', limit);
    } else if (dir.zero && allowZero) {
        AppendWithin(out, body.substr(0, signLen), limit);
        AppendWithin(out, fill, u'0', limit);
        AppendWithin(out, body.substr(signLen), limit);
    } else {
        AppendWithin(out, fill, u' ', limit);
        AppendWithin(out, body, limit);
    }
}

// For example, "%5q" with reason "unsupported conversion" gives "%!5q(unsupported conversion)!".
// Markers are not held to the limit; the final resize trims them.
void Marker(std::u16string& out, std::u16string_view directive, std::u16string_view reason) {
    out.append(u"%!");
    out.append(directive.substr(1));  // the directive without its leading '%'
    out.append(u"(");
    out.append(reason);
    out.append(u")!");
}

bool IsIntegerKind(Kind k) {
    return k == Kind::Int32 || k == Kind::UInt32 || k == Kind::Int64 || k == Kind::UInt64;
}

bool Is64(Kind k) {
    return k == Kind::Int64 || k == Kind::UInt64;
}

void FormatInteger(std::u16string& out, const Directive& dir, const FormatArg& arg) {
    // The argument's bits are cut to the directive's size: 32 bits unless ll or I64 is given, and
    // 16 bits with h.
    const bool is64 = dir.size == Directive::Size::LongLong || dir.size == Directive::Size::Int64;
    uint64_t bits = arg.u;
    if (!is64) {
        bits &= 0xFFFFFFFFu;
    }
    if (dir.size == Directive::Size::Short) {
        bits &= 0xFFFFu;
    }
    bool negative = false;
    uint64_t magnitude = bits;
    // Only d and i are signed, and the sign comes from the cut bits: 0xFFFFFFFF gives -1 for %d
    // and 4294967295 for %u.
    if (dir.conv == u'd' || dir.conv == u'i') {
        int64_t value;
        if (dir.size == Directive::Size::Short) {
            value = static_cast<int16_t>(bits);
        } else if (is64) {
            value = static_cast<int64_t>(bits);
        } else {
            value = static_cast<int32_t>(static_cast<uint32_t>(bits));
        }
        negative = value < 0;
        // Negating in unsigned arithmetic keeps the smallest 64-bit value whole: its magnitude
        // comes out as 2^63.
        magnitude = negative ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
    }
    // Every conversion not named below, u included, is base 10.
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    if (dir.conv == u'x' || dir.conv == u'p') {
        base = 16;
    } else if (dir.conv == u'X') {
        base = 16;
        digits = "0123456789ABCDEF";
    } else if (dir.conv == u'o') {
        base = 8;
    }
    std::u16string num;
    // Builds digits from the lowest up; a zero magnitude leaves num empty.
    while (magnitude != 0) {
        num.insert(num.begin(), static_cast<char16_t>(digits[magnitude % base]));
        magnitude /= base;
    }
    // As in C, an explicit precision of 0 prints nothing for a zero value, while precision 3
    // prints "000".
    if (dir.precision < 0 && num.empty()) {
        num = u"0";
    }
    if (dir.precision >= 0 && num.size() < static_cast<size_t>(dir.precision)) {
        num.insert(0, static_cast<size_t>(dir.precision) - num.size(), u'0');
    }
    std::u16string prefix;
    if (negative) {
        prefix = u"-";
    } else if ((dir.conv == u'd' || dir.conv == u'i') && dir.plus) {
        prefix = u"+";
    } else if ((dir.conv == u'd' || dir.conv == u'i') && dir.space) {
        prefix = u" ";
    }
    // The alternate form applies to nonzero values only; for octal it ensures one leading 0.
    if (dir.alt && bits != 0) {
        if (dir.conv == u'x') {
            prefix += u"0x";
        } else if (dir.conv == u'X') {
            prefix += u"0X";
        } else if (dir.conv == u'o' && (num.empty() || num[0] != u'0')) {
            num.insert(num.begin(), u'0');
        }
    }
    // Zero padding applies only when no precision is given, and it goes after the prefix: "%#08x"
    // of 255 gives "0x0000ff".
    Pad(out, dir, prefix + num, dir.precision < 0, prefix.size());
}

void FormatDouble(std::u16string& out, const Directive& dir, double value) {
    // The directive is rebuilt from parsed parts only, so the narrow snprintf sees a fixed,
    // known-safe format with exactly one double argument.
    char fmt[32];
    // Only flags, width, precision and the conversion go into fmt. Size modifiers are dropped, and
    // a missing precision becomes 6.
    size_t n = 0;
    fmt[n++] = '%';
    if (dir.left)
        fmt[n++] = '-';
    if (dir.plus)
        fmt[n++] = '+';
    if (dir.space)
        fmt[n++] = ' ';
    if (dir.alt)
        fmt[n++] = '#';
    if (dir.zero)
        fmt[n++] = '0';
    n += static_cast<size_t>(std::snprintf(fmt + n, sizeof(fmt) - n, "%d.%d",
                                           dir.width < 0 ? 0 : dir.width,
                                           dir.precision < 0 ? 6 : dir.precision));
    fmt[n++] = static_cast<char>(dir.conv);
    fmt[n] = '\0';
    char buf[512];
    // At most 511 characters are kept. snprintf returns the full length, so a longer result is cut
    // by the min below; a negative return appends nothing.
    const int len = std::snprintf(buf, sizeof(buf), fmt, value);
    if (len < 0) {
        return;
    }
    AppendNarrow(out, std::string_view(buf, std::min(static_cast<size_t>(len), sizeof(buf) - 1)));
}

// Meaningful only for WideText arguments, whose p and length are set by MakeFormatArg.
std::u16string_view TextOf(const FormatArg& arg) {
    return std::u16string_view(static_cast<const char16_t*>(arg.p), arg.length);
}

}  // namespace

FormatArg MakeFormatArg(std::u16string_view s) {
    FormatArg a(Kind::WideText);
    // Stores only the pointer and length, so the text must outlive the formatting call.
    a.p = s.data();
    a.length = s.size();
    return a;
}

FormatArg MakeFormatArg(const char16_t* s) {
    if (s == nullptr) {
        FormatArg a(Kind::WideText);
        a.p = nullptr;
        // A null pointer is marked isNull and prints as "(null)" under %s.
        a.isNull = true;
        return a;
    }
    return MakeFormatArg(std::u16string_view(s));
}

FormatArg MakeFormatArg(std::string_view s) {
    FormatArg a(Kind::NarrowText);
    a.p = s.data();
    a.length = s.size();
    return a;
}

FormatArg MakeFormatArg(const char* s) {
    if (s == nullptr) {
        FormatArg a(Kind::NarrowText);
        a.p = nullptr;
        a.isNull = true;
        return a;
    }
    return MakeFormatArg(std::string_view(s));
}

FormatArg MakeFormatArg(double v) {
    FormatArg a(Kind::Double);
    a.d = v;
    return a;
}

FormatArg MakeFormatArg(const void* p) {
    FormatArg a(Kind::Pointer);
    a.p = p;
    return a;
}

namespace {

// FormatArgs that stops once the text holds `limit` units: what it gives is the first `limit`
// units of the whole text (all of it when it is shorter).
std::u16string FormatArgsWithin(std::u16string_view format, std::span<const FormatArg> args,
                                size_t limit) {
    std::u16string out;
    // A first guess at the final size, never above the limit.
    out.reserve(std::min(limit, format.size() + 16 * args.size()));
    size_t next = 0;
    size_t i = 0;
    // Takes arguments strictly in order, star width and precision included. When the list runs
    // out, nothing is taken and the caller writes a marker.
    auto take = [&](FormatArg& arg) {
        if (next >= args.size()) {
            return false;
        }
        arg = args[next++];
        return true;
    };
    // The limit is checked only between format units and directives, so one directive can
    // overshoot it; the resize at the end trims the excess.
    while (i < format.size() && out.size() < limit) {
        const char16_t c = format[i];
        if (c != u'%') {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i++;
        // "%%" writes one '%' and takes no argument.
        if (i < format.size() && format[i] == u'%') {
            out.push_back(u'%');
            ++i;
            continue;
        }
        Directive dir;
        // Flags may come in any order and may repeat.
        for (; i < format.size(); ++i) {
            const char16_t f = format[i];
            if (f == u'-')
                dir.left = true;
            else if (f == u'+')
                dir.plus = true;
            else if (f == u' ')
                dir.space = true;
            else if (f == u'#')
                dir.alt = true;
            else if (f == u'0')
                dir.zero = true;
            else
                break;
        }
        bool bad = false;
        FormatArg star(Kind::Int32);
        if (i < format.size() && format[i] == u'*') {
            ++i;
            // A star takes one 32-bit integer argument; a 64-bit or non-integer argument makes the
            // directive bad.
            if (!take(star) || !IsIntegerKind(star.kind) || Is64(star.kind)) {
                bad = true;
            } else {
                const int w = static_cast<int32_t>(static_cast<uint32_t>(star.u));
                // A negative star width means left alignment with the width's magnitude: -5 gives
                // width 5, left-aligned.
                dir.left = dir.left || w < 0;
                dir.width = w < 0 ? -w : w;
            }
        } else {
            while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
                dir.width = (dir.width < 0 ? 0 : dir.width) * 10 + (format[i] - u'0');
                // Widths and precisions written as digits are capped at 100000.
                if (dir.width > 100000)
                    dir.width = 100000;
                ++i;
            }
        }
        if (i < format.size() && format[i] == u'.') {
            ++i;
            // A bare '.' means precision 0.
            dir.precision = 0;
            if (i < format.size() && format[i] == u'*') {
                ++i;
                if (!take(star) || !IsIntegerKind(star.kind) || Is64(star.kind)) {
                    bad = true;
                } else {
                    const int p = static_cast<int32_t>(static_cast<uint32_t>(star.u));
                    // A negative star precision counts as no precision.
                    dir.precision = p < 0 ? -1 : p;
                }
            } else {
                while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
                    dir.precision = dir.precision * 10 + (format[i] - u'0');
                    if (dir.precision > 100000)
                        dir.precision = 100000;
                    ++i;
                }
            }
        }
        // I64 and ll are tested before l, so "%lld" is not read as size l followed by conversion
        // 'l'.
        if (format.substr(i, 3) == u"I64") {
            dir.size = Directive::Size::Int64;
            i += 3;
        } else if (format.substr(i, 2) == u"ll") {
            dir.size = Directive::Size::LongLong;
            i += 2;
        } else if (i < format.size() && format[i] == u'l') {
            dir.size = Directive::Size::Long;
            ++i;
        } else if (i < format.size() && format[i] == u'h') {
            dir.size = Directive::Size::Short;
            ++i;
        } else if (i < format.size() && format[i] == u'w') {
            dir.size = Directive::Size::Wide;
            ++i;
        }
        // A format that ends inside a directive gets a marker with the rest of the format, and
        // formatting ends there.
        if (i >= format.size()) {
            Marker(out, format.substr(start), u"incomplete");
            break;
        }
        dir.conv = format[i++];
        const std::u16string_view directive = format.substr(start, i - start);
        // The conversion's own argument is not taken, so the next directive receives it.
        if (bad) {
            Marker(out, directive, u"bad width or precision argument");
            continue;
        }
        FormatArg arg(Kind::Int32);
        switch (dir.conv) {
            case u'd':
            case u'i':
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                if (!take(arg)) {
                    Marker(out, directive, u"missing argument");
                    break;
                }
                // The argument's width must match the size: %d needs a 32-bit kind, and %lld or
                // %I64d a 64-bit one. %ld stays 32-bit.
                const bool want64 =
                    dir.size == Directive::Size::LongLong || dir.size == Directive::Size::Int64;
                if (!IsIntegerKind(arg.kind) || Is64(arg.kind) != want64) {
                    Marker(out, directive, u"wrong argument type");
                    break;
                }
                FormatInteger(out, dir, arg);
                break;
            }
            case u's':
            case u'S': {
                if (!take(arg)) {
                    Marker(out, directive, u"missing argument");
                    break;
                }
                // In a wide format %s (and %ls, %ws) is wide; %hs and %S are narrow.
                const bool narrow = dir.size == Directive::Size::Short ||
                                    (dir.conv == u'S' && dir.size != Directive::Size::Long &&
                                     dir.size != Directive::Size::Wide);
                // So %hs, %S and %hS need NarrowText, while %s, %ls, %ws, %lS and %wS need
                // WideText.
                const Kind want = narrow ? Kind::NarrowText : Kind::WideText;
                if (arg.kind != want) {
                    Marker(out, directive, u"wrong argument type");
                    break;
                }
                // A wide text is read where it is; a narrow one is decoded only as far as the
                // limit can show (each unit takes at most four bytes).
                std::u16string decoded;
                std::u16string_view text;
                if (arg.isNull) {
                    text = u"(null)";
                } else if (narrow) {
                    std::string_view bytes(static_cast<const char*>(arg.p), arg.length);
                    // Narrow text is not cut when a width is given, because the fill depends on
                    // the text's full length.
                    if (limit != std::u16string::npos && dir.width < 0 &&
                        bytes.size() / 4 > limit) {
                        bytes = bytes.substr(0, 4 * limit);
                    }
                    AppendNarrow(decoded, bytes);
                    text = decoded;
                } else {
                    text = TextOf(arg);
                }
                // Precision counts UTF-16 units.
                if (dir.precision >= 0 && text.size() > static_cast<size_t>(dir.precision)) {
                    text = text.substr(0, static_cast<size_t>(dir.precision));
                }
                // allowZero is false, so the '0' flag pads text with spaces.
                Pad(out, dir, text, false, 0, limit);
                break;
            }
            case u'c':
            case u'C': {
                if (!take(arg)) {
                    Marker(out, directive, u"missing argument");
                    break;
                }
                char16_t ch;
                if (arg.kind == Kind::WideChar) {
                    ch = static_cast<char16_t>(arg.u);
                } else if (IsIntegerKind(arg.kind) && !Is64(arg.kind)) {
                    // With h only the low byte is kept, so 0x141 prints as 'A'.
                    ch = static_cast<char16_t>(
                        arg.u & (dir.size == Directive::Size::Short ? 0xFF : 0xFFFF));
                } else {
                    Marker(out, directive, u"wrong argument type");
                    break;
                }
                // Pad gets no limit here; the final resize trims any overshoot.
                Pad(out, dir, std::u16string_view(&ch, 1), false, 0);
                break;
            }
            case u'f':
            case u'F':
            case u'e':
            case u'E':
            case u'g':
            case u'G': {
                if (!take(arg)) {
                    Marker(out, directive, u"missing argument");
                    break;
                }
                // Takes only Double arguments; size modifiers are ignored for floating
                // conversions.
                if (arg.kind != Kind::Double) {
                    Marker(out, directive, u"wrong argument type");
                    break;
                }
                FormatDouble(out, dir, arg.d);
                break;
            }
            case u'p': {
                if (!take(arg)) {
                    Marker(out, directive, u"missing argument");
                    break;
                }
                if (arg.kind != Kind::Pointer) {
                    Marker(out, directive, u"wrong argument type");
                    break;
                }
                // Windows prints pointers as 16 upper-case hex digits on 64-bit.
                Directive p = dir;
                // Rendered as X with precision 16, so 0x1F prints as "000000000000001F". The
                // precision turns off '0' padding, and '#' adds "0X" to nonzero pointers.
                p.conv = u'X';
                p.precision = 16;
                p.size = Directive::Size::Int64;
                FormatArg v = FormatArg::UInt(reinterpret_cast<uintptr_t>(arg.p), true);
                FormatInteger(out, p, v);
                break;
            }
            default:
                // %n and unknown conversions are refused; nothing is written through them.
                Marker(out, directive, u"unsupported conversion");
                break;
        }
    }
    // Trims whatever the last directive wrote past the limit.
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

}  // namespace

std::u16string FormatArgs(std::u16string_view format, std::span<const FormatArg> args) {
    // npos means no limit.
    return FormatArgsWithin(format, args, std::u16string::npos);
}

int FormatToBuffer(char16_t* buffer, size_t count, std::u16string_view format,
                   std::span<const FormatArg> args) {
    // Returns the units written without the terminating null, or -1 when the buffer is null or
    // empty or the text did not fit.
    if (buffer == nullptr || count == 0) {
        return -1;
    }
    // Formatted only as far as the buffer (and the one unit that tells it was too small) goes.
    const std::u16string text = FormatArgsWithin(format, args, count);
    // The limit is count, not count - 1, so a text that exactly fills the buffer is still seen as
    // too long. With count 5, "abcd" returns 4, while "abcdef" becomes "abcd" and returns -1.
    if (text.size() < count) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
        buffer[text.size()] = u'\0';
        return static_cast<int>(text.size());
    }
    // A text that did not fit is still written, cut to count - 1 units and null-terminated.
    std::memcpy(buffer, text.data(), (count - 1) * sizeof(char16_t));
    buffer[count - 1] = u'\0';
    return -1;
}

}  // namespace Ambertide::text
