/*
 * Formats labels, numbers, masks and times as text that does not vary with the locale, and moves
 * outdated CSV files aside. The functions keep no state; fmt2() also supplies the percentages of
 * addSystemCpuColumns(). Only archiveOlderCsv() touches the disk, and it has to run before rows of
 * the current column set are appended to the file.
 */
#include "Bench/BenchText.h"

#include <cmath>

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
            // A "-" in the label is not a kept character, so it merges with its neighbours: "a -
            // b" becomes "a-b".
            out.push_back ('-');
            inRun = true;
        }
    }

    const auto first = out.find_first_not_of ('-');
    out.erase (0, first == std::string::npos ? out.size() : first);
    dropTrailingDashesAndDots (out);

    if (out.size() > 48)
    {
        // Everything in `out` is ASCII, so the cut cannot split a character. It can leave a dash
        // or dot at the end, hence the second trim.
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

juce::String fmt2 (double value)
{
    if (std::isnan (value))
        return "nan";
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";

    // Counting whole hundredths keeps the locale out of it: 1.125 gives floor(113.0) = 113 and
    // "1.13". For -0.004 the count is 0, so the sign is dropped below.
    const auto hundredths = (juce::int64) std::floor (std::abs (value) * 100.0 + 0.5);
    const auto text = juce::String (hundredths / 100) + "." + juce::String (hundredths % 100).paddedLeft ('0', 2);
    return value < 0 && hundredths > 0 ? "-" + text : text;
}

void addSystemCpuColumns (juce::StringArray& columns, const SystemCpuSampler::Result& cpu)
{
    if (! cpu.valid)
    {
        // Empty cells keep any columns added afterwards under their own headings.
        for (int i = 0; i < 5; ++i)
            columns.add ({});
        return;
    }
    columns.add (fmt2 (cpu.hostCpuPct));
    columns.add (fmt2 (cpu.coresAvgBusyPct));
    columns.add (fmt2 (cpu.coreMaxBusyPct));
    columns.add (juce::String (cpu.coreMaxIndex));
    columns.add (fmt2 (cpu.dpcMaxPct));
}

juce::Result archiveOlderCsv (const juce::File& csv, const juce::String& currentHeaderWord)
{
    if (! csv.existsAsFile())
        return juce::Result::ok();

    {
        // Only the head is read: an old file of any size is only asked for its header.
        juce::FileInputStream in (csv);
        if (! in.openedOk())
            return juce::Result::ok();
        juce::MemoryBlock head;
        in.readIntoMemoryBlock (head, 4096);
        // The match is a plain substring search, so the word must occur only in the current
        // header, and within the first 4096 bytes.
        if (head.toString().upToFirstOccurrenceOf ("\n", false, false).contains (currentHeaderWord))
            return juce::Result::ok();
    }

    // The lowest free number is taken, so a gap left by a deleted archive is filled again and the
    // numbers need not follow age.
    for (int n = 1; n < 100000; ++n)
    {
        const auto archive
            = csv.getSiblingFile (csv.getFileNameWithoutExtension() + "_v" + juce::String (n) + csv.getFileExtension());
        if (archive.exists())
            continue;
        return csv.moveFileTo (archive) ? juce::Result::ok()
                                         : juce::Result::fail ("cannot rename it to " + archive.getFileName());
    }
    return juce::Result::fail ("no free archive name");
}

juce::String fmtMask (std::uint64_t mask)
{
    // The cast keeps the bit pattern, and the hexadecimal text carries no sign even with bit 63
    // set; a mask of 5 gives "0x0000000000000005".
    return "0x" + juce::String::toHexString ((juce::int64) mask).toLowerCase().paddedLeft ('0', 16);
}

juce::String nowIso8601Local (juce::Time t)
{
    return t.formatted ("%Y-%m-%dT%H:%M:%S");
}

juce::String nowIso8601Utc (juce::Time t)
{
    // formatted() writes local time, so the instant is moved back by the zone offset first: 14:00
    // at UTC+2 is shifted by 7200 s and prints as 12:00.
    const auto shifted = juce::Time (t.toMilliseconds() - (juce::int64) t.getUTCOffsetSeconds() * 1000);
    return shifted.formatted ("%Y-%m-%dT%H:%M:%S") + "Z";
}
} // namespace ko::bench
