// The one printf-style formatter of the system. Formats keep the Windows wide-printf meanings:
// in a wide format %s is a wide string, %hs and %S narrow ones, %d/%ld/%lu/%lx are 32-bit and
// %lld/%llu/%I64d/%I64u 64-bit. Every argument is checked against its conversion at run time;
// a mismatch or a missing argument puts a visible marker in the text instead of reading
// memory that was never passed, and no text goes through the C library's printf family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Ambertide::text {

// One formatting argument with the type it was passed as.
struct FormatArg {
    enum class Kind {
        Int32,
        UInt32,
        Int64,
        UInt64,
        Double,
        WideText,
        NarrowText,
        WideChar,
        Pointer
    };
    explicit FormatArg(Kind k = Kind::Int32) : kind(k) {}

    Kind kind;
    uint64_t u = 0;  // integers, sign-extended when signed; characters
    double d = 0;
    const void* p = nullptr;
    // Text arguments keep their length, so embedded nulls and views need no terminator.
    size_t length = 0;
    bool isNull = false;

    static FormatArg Int(int64_t v, bool wide) {
        FormatArg a(wide ? Kind::Int64 : Kind::Int32);
        a.u = static_cast<uint64_t>(v);
        return a;
    }
    static FormatArg UInt(uint64_t v, bool wide) {
        FormatArg a(wide ? Kind::UInt64 : Kind::UInt32);
        a.u = v;
        return a;
    }
};

FormatArg MakeFormatArg(std::u16string_view s);
FormatArg MakeFormatArg(const char16_t* s);
FormatArg MakeFormatArg(std::string_view s);
FormatArg MakeFormatArg(const char* s);
FormatArg MakeFormatArg(double v);
FormatArg MakeFormatArg(const void* p);

template <typename T>
FormatArg MakeFormatArg(const T& v) requires(std::is_integral_v<T> || std::is_enum_v<T>) {
    if constexpr (std::is_enum_v<T>) {
        return MakeFormatArg(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, char16_t>) {
        FormatArg a(FormatArg::Kind::WideChar);
        a.u = v;
        return a;
    } else if constexpr (std::is_same_v<T, bool>) {
        return FormatArg::Int(v ? 1 : 0, false);
    } else if constexpr (std::is_signed_v<T>) {
        return FormatArg::Int(static_cast<int64_t>(v), sizeof(T) > 4);
    } else {
        return FormatArg::UInt(static_cast<uint64_t>(v), sizeof(T) > 4);
    }
}

inline FormatArg MakeFormatArg(const std::u16string& s) {
    return MakeFormatArg(std::u16string_view(s));
}
inline FormatArg MakeFormatArg(const std::string& s) {
    return MakeFormatArg(std::string_view(s));
}
inline FormatArg MakeFormatArg(char16_t* s) {
    return MakeFormatArg(static_cast<const char16_t*>(s));
}
inline FormatArg MakeFormatArg(char* s) {
    return MakeFormatArg(static_cast<const char*>(s));
}
inline FormatArg MakeFormatArg(float v) {
    return MakeFormatArg(static_cast<double>(v));
}
template <typename T>
FormatArg MakeFormatArg(T* p) requires(!std::is_same_v<std::remove_cv_t<T>, char> &&
                                       !std::is_same_v<std::remove_cv_t<T>, char16_t>) {
    return MakeFormatArg(static_cast<const void*>(p));
}

// Formats with no length limit.
std::u16string FormatArgs(std::u16string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::u16string Format(std::u16string_view format, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)..., FormatArg()};
    return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Formats into a caller's buffer of `count` characters, always terminated when count > 0.
// Returns the number of characters written, or -1 when the text was cut to fit.
int FormatToBuffer(char16_t* buffer, size_t count, std::u16string_view format,
                   std::span<const FormatArg> args);

template <typename... Args>
int FormatTo(char16_t* buffer, size_t count, std::u16string_view format, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)..., FormatArg()};
    return FormatToBuffer(buffer, count, format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace Ambertide::text
