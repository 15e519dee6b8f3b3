/*
 * Runs the log, crash record and marker code against real files under the fixture's `home`. Each
 * test sets up files or folders, makes the call, then judges what it returned and what is on disk.
 * Three tests create the log folder first; the fallback test does not, yet expects to find it
 * there.
 */
#include <gtest/gtest.h>

#include "App/AppLog.h"
#include "App/CrashRecorder.h"
#include "App/DiagnosticsPaths.h"
#include "Support/HomeTest.h"

using AppLogFiles = ko::test::HomeTest;

TEST_F (AppLogFiles, OversizedLogIsCutAtALineBreakBeforeTheWelcomeBlock)
{
    const auto folder = home.logFolder();
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto log = folder.getChildFile ("app.log");

    // 300,000 bytes of numbered lines: the cut lands inside a line and skips to the next one.
    std::string lines;
    for (int i = 0; lines.size() < 300000; ++i)
        lines += "line " + juce::String (i).paddedLeft ('0', 6).toStdString() + " of an earlier run\r\n";
    const juce::String text (lines.substr (0, 300000));
    // The null line ending makes JUCE write the text unaltered, so string indices equal file
    // offsets.
    ASSERT_TRUE (log.replaceWithText (text, false, false, nullptr));

    const auto cutAt = 300000 - ko::AppLog::maxInitialLogBytes;
    // Only the character found is skipped: if it is the '\r', the kept text starts with its '\n'.
    const auto expectedTail = text.substring ((int) text.indexOfAnyOf ("\r\n", (int) cutAt) + 1);

    {
        auto logger = ko::AppLog::open (folder);
        logger->logMessage ("after");
    }

    const auto result = log.loadFileAsString();
    ASSERT_TRUE (result.startsWith (expectedTail)) << result.substring (0, 80);
    const auto welcome = result.substring (expectedTail.length());
    EXPECT_TRUE (welcome.contains (juce::String::repeatedString ("*", 58) + "\r\n"
                                   + "Corradine Stagebay log\n(this file lives on your Desktop in 'KO Stagebay Logs/'.)\n"));
    EXPECT_TRUE (welcome.contains ("Log started: "));
    EXPECT_TRUE (result.endsWith ("after\r\n"));
}

TEST_F (AppLogFiles, LogFolderFallsBackToTheDesktopWhenItsBaseIsGone)
{
    const auto base = home.root().getChildFile ("Sessions");
    ASSERT_TRUE (base.createDirectory().wasOk());

    ko::DiagnosticsPaths::setLogBaseDirectory (base);
    EXPECT_EQ (ko::DiagnosticsPaths::getLogDirectory(), base.getChildFile ("KO Stagebay Logs"));

    ASSERT_TRUE (base.deleteRecursively());
    // The setting is unchanged, so the folder must be worked out anew on each call.
    EXPECT_EQ (ko::DiagnosticsPaths::getLogDirectory(), home.logFolder());
    EXPECT_TRUE (home.logFolder().isDirectory());

    // The base belongs to no object and would otherwise carry over into later tests in this
    // process.
    ko::DiagnosticsPaths::setLogBaseDirectory ({});
}

TEST_F (AppLogFiles, PreviousCrashRecordIsReadOnceAndDeleted)
{
    const auto folder = home.logFolder();
    ASSERT_TRUE (folder.createDirectory().wasOk());
    EXPECT_FALSE (ko::CrashRecorder::takePreviousCrashRecord (folder).has_value());

    folder.getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 3:04:05\r\n\r\nframes");
    const auto record = ko::CrashRecorder::takePreviousCrashRecord (folder);
    ASSERT_TRUE (record.has_value());
    EXPECT_TRUE (record->startsWith ("Crashed at 1 Jan 2026"));
    // Were the file left, the next start would take the same crash again.
    EXPECT_FALSE (folder.getChildFile ("crash.log").exists());
}

TEST_F (AppLogFiles, StartupMarkerHasNoLineEnd)
{
    const auto folder = home.logFolder();
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ko::AppLog::writeStartupMarker (folder);
    const auto text = folder.getChildFile ("startup-marker.txt").loadFileAsString();
    EXPECT_TRUE (text.startsWith ("initialise() reached at "));
    // Checking '\n' alone also rules out "\r\n".
    EXPECT_FALSE (text.endsWithChar ('\n'));
}
