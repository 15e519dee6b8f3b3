#pragma once

#include <juce_core/juce_core.h>

namespace ko::test
{
// Reads a desktop entry back the way a desktop session does (Desktop Entry
// Specification): string-value escapes first, then the quoting rules of the Exec
// key, then "%%" as a literal percent. Written independently of the writer so
// that a test of one checks the other.

// The raw value of a key in the [Desktop Entry] group; empty when missing.
inline juce::String desktopEntryValue (const juce::String& text, const juce::String& key)
{
    juce::StringArray lines;
    lines.addLines (text);

    bool inGroup = false;
    for (const auto& line : lines)
    {
        if (line.startsWithChar ('['))
            inGroup = line == "[Desktop Entry]";
        else if (inGroup && line.upToFirstOccurrenceOf ("=", false, false).trim() == key)
            return line.fromFirstOccurrenceOf ("=", false, false).trimStart();
    }
    return {};
}

// The escapes of every string value: \s \n \t \r \\ .
inline juce::String unescapeStringValue (const juce::String& raw)
{
    juce::String out;
    for (int i = 0; i < raw.length(); ++i)
    {
        const auto c = raw[i];
        if (c != '\\' || i + 1 >= raw.length())
        {
            out << c;
            continue;
        }

        switch (raw[++i])
        {
            case 's':
                out << ' ';
                break;
            case 'n':
                out << '\n';
                break;
            case 't':
                out << '\t';
                break;
            case 'r':
                out << '\r';
                break;
            case '\\':
                out << '\\';
                break;
            default:
                out << '\\' << raw[i];
                break;
        }
    }
    return out;
}

// The arguments of an Exec value (already string-unescaped). Inside double quotes a
// backslash escapes '"', '`', '$' and '\'; outside them a blank separates arguments.
inline juce::StringArray execArguments (const juce::String& exec)
{
    juce::StringArray arguments;
    juce::String current;
    bool inQuotes = false, inArgument = false;

    for (int i = 0; i < exec.length(); ++i)
    {
        const auto c = exec[i];
        if (inQuotes)
        {
            if (c == '\\' && i + 1 < exec.length() && juce::String ("\"`$\\").containsChar (exec[i + 1]))
                current << exec[++i];
            else if (c == '"')
                inQuotes = false;
            else
                current << c;
        }
        else if (c == ' ')
        {
            if (inArgument)
                arguments.add (current.replace ("%%", "%"));
            current.clear();
            inArgument = false;
        }
        else
        {
            inArgument = true;
            if (c == '"')
                inQuotes = true;
            else
                current << c;
        }
    }

    if (inArgument)
        arguments.add (current.replace ("%%", "%"));
    return arguments;
}

// The Exec arguments of an entry's text.
inline juce::StringArray execArgumentsOf (const juce::String& entryText)
{
    return execArguments (unescapeStringValue (desktopEntryValue (entryText, "Exec")));
}
} // namespace ko::test
