#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace ko::SettingsFileCheck
{
/** Larger than any settings file this program writes, catalogue included. */
constexpr juce::int64 maxSettingsBytes = 64 * 1024 * 1024;

/** Why the settings file at file would not load, or an empty text when it loads or does
    not exist (a first run). Size, file type, encoding and nesting are checked before the
    text reaches a parser; then it must parse as the XML settings document. */
juce::String problemWith (const juce::File& file);

/** True when JUCE's one-line XML writer would fail on the element: inside mixed content,
    an element that follows a text and holds child elements (or attributes long enough to
    wrap) makes it write a line break it does not have, and the process dies. The
    properties file runs that writer over every element value when it reads the file, so
    such a value would end every start. */
bool breaksOneLineWriter (const juce::XmlElement& element);

/** What prepare found and did. */
struct Outcome
{
    /** Empty when the settings file loads or does not exist. */
    juce::String problem;

    /** The damaged file under its new name; a default File when it could not be moved. */
    juce::File setAsideAs;

    /** True when this run keeps its settings in memory only: the damaged file could not
        (or, with mayMove false, must not) be moved, and nothing may write over it. */
    bool inMemoryOnly = false;

    bool damaged() const noexcept { return problem.isNotEmpty(); }
};

/** Checks the settings file that options name before JUCE opens it. A damaged file is
    moved aside whole (never over an earlier copy), so that neither JUCE's parser nor a
    later save ever touches it, and the run starts from default settings. When it cannot
    be moved, or mayMove is false (a process that must leave the host's files alone),
    options are changed so that the run reads and writes no file at all. */
Outcome prepare (juce::PropertiesFile::Options& options, bool mayMove);

/** Changes options so that the settings object reads no file and saves none. */
void useNoFile (juce::PropertiesFile::Options& options);
} // namespace ko::SettingsFileCheck
