#include "Foundation/TextNumbers.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>

namespace ko
{
int leadingInteger (const juce::String& text) noexcept
{
    auto p = text.getCharPointer();
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (p.getAndAdvance() == '-');

    juce::int64 value = 0;
    while (juce::CharacterFunctions::isDigit (*p))
    {
        value = value * 10 + (juce::int64) (p.getAndAdvance() - '0');
        if (value > (juce::int64) INT_MAX + 1)
            value = (juce::int64) INT_MAX + 1; // more digits cannot change the clamped answer
    }

    if (negative)
        value = -value;
    return (int) juce::jlimit ((juce::int64) INT_MIN, (juce::int64) INT_MAX, value);
}

double leadingDouble (const juce::String& text) noexcept
{
    const char* p = text.toRawUTF8();
    while (*p == ' ' || (*p >= 9 && *p <= 13))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');

    // Only a digit or a point starts a number: "inf" and "nan" read 0, as they do in JUCE.
    if (! ((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
        return 0.0;

    double value = 0.0;
    const char* end = p + std::strlen (p);
    const auto [stop, error] = std::from_chars (p, end, value, std::chars_format::general);

    if (error == std::errc::result_out_of_range)
    {
        // Out of range leaves the value unset: tell overflow (infinity, as strtod reads
        // it) from underflow (0) by the exponent's sign, or by the whole part without one.
        const char* e = p;
        while (e < stop && *e != 'e' && *e != 'E')
            ++e;
        bool large = false;
        if (e < stop)
            large = e[1] != '-';
        else
            for (const char* d = p; d < stop && *d != '.'; ++d)
                large = large || (*d >= '1' && *d <= '9');
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    else if (error != std::errc())
    {
        return 0.0;
    }
    return negative ? -value : value;
}
} // namespace ko

