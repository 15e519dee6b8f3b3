#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The headless bench's spec file: key=value lines, "#" comment lines, keys matched
    ignoring case (a later line wins), and the driver's keys read from it with their
    defaults and limits. Pure apart from reading the file; any thread. */
struct BenchSpec
{
    /** Larger spec files are refused unread: a spec is a few hundred bytes. */
    static constexpr juce::int64 maxFileBytes = 1 << 20;

    /** The outcome of reading the file: the text, or why there is none. */
    struct FileText
    {
        bool ok = false;
        juce::String text;
        juce::String error;
    };

    /** Reads a regular file of at most maxFileBytes: UTF-8 (a byte order mark skipped) or,
        behind a UTF-16 byte order mark, UTF-16. */
    static FileText readFile (const juce::File& file);

    /** The key/value table of a spec text (case-insensitive keys). Lines end at LF,
        CR LF or a lone CR. */
    static juce::StringPairArray parse (const juce::String& text);

    /** True when the table holds the key, even with an empty value. */
    static bool has (const juce::StringPairArray& table, const juce::String& key);

    /** The value, or fallback when the key is absent. */
    static juce::String get (const juce::StringPairArray& table, const juce::String& key, const juce::String& fallback);

    /** The integer the way C's atoi reads it: blanks, a sign, digits; 0 without digits. */
    static int toInt (const juce::String& value);

    /** A path value: one quote stripped at each end; "~" is the home folder, a relative
        path is taken from the current working folder. Empty: a default File. */
    static juce::File toPath (const juce::String& value);

    /** The done marker's name from the `out` value: a plain file name (quotes stripped).
        Empty result with a reason in error when it holds a path separator or is "." or
        ".." (or contains ".."); an empty value gives an empty name and no error. */
    static juce::String markerName (const juce::String& value, juce::String& error);

    /** The driver's keys, resolved with their defaults and limits. */
    struct Settings
    {
        bool hasMode = false;     ///< a `mode` key is present (whatever its value)
        bool protocolMode = false; ///< a `protocol` key is present
        juce::String mode = "runs";
        juce::File session;
        int signal = 1;
        bool click = false;
        int passes = 5;
        int secs = 20;
        int settle = 3;
        bool tame = false;
        juce::String knob = "spin0";
        int pairs = 3;
        juce::String label;
        juce::String out;        ///< the raw `out` value (empty when absent)
        bool diagInstrumentation = true;
        bool policyTest = false;
        bool regTest = false;
    };

    static Settings read (const juce::StringPairArray& table);

    /** Test-signal mode for a `signal` word: off 0, pink 1, sine 2, impulse(s) 3; else 1. */
    static int signalFromWord (const juce::String& word);

    /** "off", "pink", "sine" or "impulse" for modes 0..3; "pink" for anything else. */
    static juce::String signalName (int signal);
};
} // namespace ko
