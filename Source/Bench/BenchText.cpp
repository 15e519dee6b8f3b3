#include "Bench/BenchText.h"

namespace ko::bench
{
namespace
{
    bool keeps (juce::juce_wchar c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    }

    void dropTrailingDashesAndDots (std::string& text)
    {
        while (! text.empty() && (text.back() == '-' || text.back() == '.'))
            text.pop_back();
    }
} // namespace

juce::String sanitizeLabel (const juce::String& label)
{
    std::string out;
    bool inRun = false;

    for (auto p = label.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (keeps (c))
        {
            out.push_back (static_cast<char> (c));
            inRun = false;
        }
        else if (! inRun)
        {
            out.push_back ('-');
            inRun = true;
        }
    }

    const auto first = out.find_first_not_of ('-');
    out.erase (0, first == std::string::npos ? out.size() : first);
    dropTrailingDashesAndDots (out);

    if (out.size() > 48)
    {
        out.resize (48);
        dropTrailingDashesAndDots (out);
    }

    return out.empty() ? juce::String ("unnamed") : juce::String (out);
}

juce::String fmtFixed (double value, int places)
{
    if (std::isnan (value))
        return "nan";
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";
    if (value == 0.0)
        value = 0.0; // a negative zero prints as "0", never "-0"

    return juce::String (value, places).replaceCharacter (',', '.');
}

juce::String fmtMask (std::uint64_t mask)
{
    return "0x" + juce::String::toHexString ((juce::int64) mask).toLowerCase().paddedLeft ('0', 16);
}

juce::String nowIso8601Local (juce::Time t)
{
    return t.formatted ("%Y-%m-%dT%H:%M:%S");
}

juce::String nowIso8601Utc (juce::Time t)
{
    const auto shifted = juce::Time (t.toMilliseconds() - (juce::int64) t.getUTCOffsetSeconds() * 1000);
    return shifted.formatted ("%Y-%m-%dT%H:%M:%S") + "Z";
}
} // namespace ko::bench
