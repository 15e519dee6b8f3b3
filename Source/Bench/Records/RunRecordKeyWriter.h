/*
 * Gives the key group functions one way to store entries, where the method called decides the text
 * form of the value. Writer owns nothing and writes straight into the caller's map, which must
 * outlive it. The variants ending in If store the empty text when their flag is false, so the key
 * is present either way.
 */
#pragma once

#include "Bench/Records/RunRecord.h"
#include "Bench/Records/RunRecordForms.h"

#include <cstdint>

namespace ko::recordkeys
{
/** Writes into one rendering's map: a key is inserted, or its value replaced (a later
    write wins). Each operation is one value form. */
struct Writer
{
    RunRecord::KeyValues& out;

    void text (const juce::String& key, const juce::String& value) { out[key] = value; }
    void none (const juce::String& key) { out[key] = juce::String(); }
    // fixedDp keeps d within 1 to 4, so asking for 0 decimals still gives one.
    void num (const juce::String& key, double value, int d) { out[key] = recordform::fixedDp (value, d); }
    void numOpt (const juce::String& key, double value) { out[key] = recordform::numOpt (value); }
    void flag (const juce::String& key, bool value) { out[key] = recordform::flag (value); }
    void intOpt (const juce::String& key, std::int64_t value) { out[key] = recordform::intOpt (value); }
    // Unsigned: a negative number converted on the way in would show as a huge count.
    void count (const juce::String& key, std::uint64_t value) { out[key] = juce::String ((juce::uint64) value); }
    void countOpt (const juce::String& key, std::int64_t value) { out[key] = recordform::intOpt (value); }
    // Keeps the sign, so -60 is written as "-60", where intOpt would write the empty text.
    void integer (const juce::String& key, std::int64_t value) { out[key] = juce::String ((juce::int64) value); }
    void frequency (const juce::String& key, double hz) { out[key] = recordform::frequency (hz); }

    /** The form when `present`, else the empty value. */
    void numIf (bool present, const juce::String& key, double value, int d)
    {
        // The caller evaluates value even when present is false, so the expression passed must be
        // valid in both cases.
        present ? num (key, value, d) : none (key);
    }
    void flagIf (bool present, const juce::String& key, bool value) { present ? flag (key, value) : none (key); }
    void integerIf (bool present, const juce::String& key, std::int64_t value)
    {
        present ? integer (key, value) : none (key);
    }
    void countIf (bool present, const juce::String& key, std::uint64_t value)
    {
        present ? count (key, value) : none (key);
    }
    void textIf (bool present, const juce::String& key, const juce::String& value)
    {
        present ? text (key, value) : none (key);
    }
};

/** The "metric." and "hist." groups. */
void writeMetricKeys (const RunRecord&, Writer&, const juce::String& timerMode);
} // namespace ko::recordkeys
