#include <gtest/gtest.h>

#include "Foundation/SettingsFileCheck.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"

#include <sys/stat.h>

namespace
{
using SettingsFile = ko::test::HomeTest;

juce::MemoryBlock bytesOf (const juce::String& text) { return { text.toRawUTF8(), text.getNumBytesAsUTF8() }; }

// Byte for byte: JUCE's own writers change line ends and delete a file given no bytes.
bool writeExactly (const juce::File& file, const juce::MemoryBlock& bytes)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || (bytes.getSize() > 0 && ! out.write (bytes.getData(), bytes.getSize())))
        return false;
    out.flush();
    return out.getStatus().wasOk();
}

bool writeExactly (const juce::File& file, const juce::String& text) { return writeExactly (file, bytesOf (text)); }

// What a user's file looks like: the catalogue and the device as JUCE's settings store them.
juce::String goodSettings()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
           "  <VALUE name=\"recentSessions\" val=\"/home/me/Show/gig.kosn\"/>\n"
           "  <VALUE name=\"audioDeviceState\">\n    <DEVICESETUP deviceType=\"JACK\"/>\n  </VALUE>\n"
           "</PROPERTIES>\n";
}

juce::MemoryBlock deeplyNested (int depth)
{
    juce::MemoryOutputStream out;
    out << "<?xml version=\"1.0\"?>\n<PROPERTIES>";
    for (int i = 0; i < depth; ++i)
        out << "<a>";
    for (int i = 0; i < depth; ++i)
        out << "</a>";
    out << "</PROPERTIES>";
    return out.getMemoryBlock();
}

// The good file with one of its letters turned into a byte that UTF-8 never uses.
juce::MemoryBlock withInvalidUtf8 (const juce::String& text)
{
    auto bytes = bytesOf (text);
    bytes[(size_t) text.indexOf ("gig")] = (char) 0xff;
    return bytes;
}

juce::MemoryBlock randomBytes (size_t size)
{
    juce::MemoryBlock block (size);
    juce::Random random (42);
    for (size_t i = 0; i < size; ++i)
        block[i] = (char) random.nextInt (256);
    return block;
}
} // namespace

TEST_F (SettingsFile, DamagedFilesAreMovedAsideWholeAndTheRunStartsEmpty)
{
    const auto good = goodSettings();

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* problem;
    };
    const Case cases[] = {
        { "truncated", bytesOf (good.substring (0, good.length() / 2)), "is not valid XML" },
        { "random bytes", randomBytes (4096), "is not valid UTF-8 text" },
        { "empty", {}, "is empty" },
        { "blank", bytesOf ("\n \n"), "is empty" },
        { "50 MB of text that is no XML", bytesOf (juce::String::repeatedString ("junk ", 10 * 1024 * 1024)),
          "is not valid XML" },
        { "invalid UTF-8", withInvalidUtf8 (good), "is not valid UTF-8 text" },
        { "50,000 nested elements", deeplyNested (50000), "is nested deeper than" },
        { "another document", bytesOf ("<?xml version=\"1.0\"?>\n<Rack/>"), "is not a settings document" },
        { "a value holding 50,000 escaped nested elements",
          bytesOf ("<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"midiLearnMappings\" val=\""
                   + juce::String::repeatedString ("&lt;a&gt;", 50000) + "\"/></PROPERTIES>"),
          "holds the value 'midiLearnMappings' nested deeper than" },
        // JUCE's reader writes each element value back into text on one line, and fails on an
        // element with children that follows a text.
        { "a value in a mixed-content form",
          bytesOf ("<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"midiLearnMappings\"><M>note<x><y/></x></M>"
                   "</VALUE></PROPERTIES>"),
          "holds the value 'midiLearnMappings' in a mixed-content form" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto options = ko::settingsOptions();
        const auto file = options.getDefaultFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (writeExactly (file, c.bytes));

        const auto outcome = ko::SettingsFileCheck::prepare (options, true);
        EXPECT_TRUE (outcome.problem.startsWith (c.problem)) << outcome.problem;
        EXPECT_FALSE (outcome.inMemoryOnly);

        // Every byte kept under the new name; nothing left for JUCE to parse or save over.
        juce::MemoryBlock kept;
        EXPECT_EQ (outcome.setAsideAs, file.getSiblingFile ("KOStagebay.settings.bad"));
        EXPECT_TRUE (outcome.setAsideAs.loadFileAsData (kept));
        EXPECT_TRUE (kept == c.bytes);
        EXPECT_FALSE (file.exists());
        EXPECT_EQ (options.getDefaultFile(), file);

        outcome.setAsideAs.deleteFile();
    }
}

TEST_F (SettingsFile, MissingOrSoundFilesAreLeftAlone)
{
    auto options = ko::settingsOptions();
    const auto file = options.getDefaultFile();

    // No file at all is a first run, not damage.
    EXPECT_FALSE (ko::SettingsFileCheck::prepare (options, true).damaged());
    EXPECT_FALSE (file.exists());

    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (writeExactly (file, goodSettings()));
    EXPECT_FALSE (ko::SettingsFileCheck::prepare (options, true).damaged());
    EXPECT_EQ (file.loadFileAsString(), goodSettings());
    EXPECT_FALSE (options.doNotSave);

    // What JUCE reads from it is what the user had.
    juce::PropertiesFile settings (options);
    EXPECT_TRUE (settings.isValidFile());
    EXPECT_EQ (settings.getValue ("recentSessions"), "/home/me/Show/gig.kosn");
}

TEST_F (SettingsFile, EarlierDamagedCopiesAreNeverWrittenOver)
{
    auto options = ko::settingsOptions();
    const auto file = options.getDefaultFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    const auto earlier = file.getSiblingFile ("KOStagebay.settings.bad");
    ASSERT_TRUE (writeExactly (earlier, "the first damaged file"));
    ASSERT_TRUE (writeExactly (file, "<PROPERTIES><VALUE"));

    const auto outcome = ko::SettingsFileCheck::prepare (options, true);
    EXPECT_EQ (outcome.setAsideAs, file.getSiblingFile ("KOStagebay.settings.bad2"));
    EXPECT_EQ (outcome.setAsideAs.loadFileAsString(), "<PROPERTIES><VALUE");
    EXPECT_EQ (earlier.loadFileAsString(), "the first damaged file");
}

TEST_F (SettingsFile, FilesThatMustNotBeReadOrMovedKeepTheRunInMemory)
{
    // A named pipe would hold JUCE's reader for ever; a folder cannot be read at all. Both
    // are moved aside like any damaged file.
    for (const bool pipe : { true, false })
    {
        SCOPED_TRACE (pipe ? "named pipe" : "folder");
        auto options = ko::settingsOptions();
        const auto file = options.getDefaultFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (pipe ? ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0 : file.createDirectory().wasOk());

        const auto outcome = ko::SettingsFileCheck::prepare (options, true);
        EXPECT_TRUE (outcome.problem.contains ("is not a regular file")) << outcome.problem;
        EXPECT_FALSE (file.exists());
        EXPECT_TRUE (outcome.setAsideAs.exists());
        outcome.setAsideAs.deleteRecursively();
    }

    // A process that must leave the host's file alone (or one that cannot move it) reads
    // and writes no settings file at all.
    auto options = ko::settingsOptions();
    const auto file = options.getDefaultFile();
    ASSERT_TRUE (writeExactly (file, "<PROPERTIES><VALUE"));

    const auto outcome = ko::SettingsFileCheck::prepare (options, false);
    EXPECT_TRUE (outcome.damaged());
    EXPECT_TRUE (outcome.inMemoryOnly);
    EXPECT_EQ (outcome.setAsideAs, juce::File());

    {
        juce::PropertiesFile settings (options);
        EXPECT_NE (settings.getFile(), file);
        settings.setValue ("recentSessions", "written in this run");
        EXPECT_FALSE (settings.saveIfNeeded());
    }
    EXPECT_EQ (file.loadFileAsString(), "<PROPERTIES><VALUE");
}
