#include <gtest/gtest.h>

#include "Foundation/AppLog.h"
#include "Foundation/CrashRecorder.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/SehGuard.h"
#include "Support/HomeTest.h"
#include "Support/RealSignals.h"

#include <csignal>
#include <limits>
#include <thread>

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
    ASSERT_TRUE (log.replaceWithText (text, false, false, nullptr));

    const auto cutAt = 300000 - ko::AppLog::maxInitialLogBytes;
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
    EXPECT_EQ (ko::DiagnosticsPaths::getLogDirectory(), home.logFolder());
    EXPECT_TRUE (home.logFolder().isDirectory());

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
    EXPECT_FALSE (folder.getChildFile ("crash.log").exists());
}

TEST_F (AppLogFiles, StartupMarkerHasNoLineEnd)
{
    const auto folder = home.logFolder();
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ko::AppLog::writeStartupMarker (folder);
    const auto text = folder.getChildFile ("startup-marker.txt").loadFileAsString();
    EXPECT_TRUE (text.startsWith ("initialise() reached at "));
    EXPECT_FALSE (text.endsWithChar ('\n'));
}

namespace
{
// Recurses until the thread's stack is gone. The frame is kept live, so that no
// optimisation turns the recursion into a loop, and smaller than the guard page below a
// thread's stack, so that the overflow faults there instead of stepping over it.
[[gnu::noinline]] int descend (int depth)
{
    volatile char frame[256];
    frame[0] = (char) depth;
    if (depth == std::numeric_limits<int>::max())
        return frame[0];
    return descend (depth + 1) + frame[0];
}
} // namespace

TEST_F (AppLogFiles, StackOverflowOnTheRecordingThreadStillLeavesACrashRecord)
{
    if (! ko::test::realSignalsAllowed)
        GTEST_SKIP() << "raises real signals; runs outside the sanitizer builds";

    const auto folder = home.logFolder();
    ASSERT_TRUE (folder.createDirectory().wasOk());

    // In a child process, on a fresh thread that has never had an alternate stack, set up
    // as the application's message thread is: the recorder, then the fault guard.
    EXPECT_EXIT (
        {
            std::thread overflowing ([&] {
                ko::CrashRecorder::install (folder);
                ko::SehGuard::installProcessFaultHandlers();
                descend (0);
            });
            overflowing.join();
        },
        ::testing::KilledBySignal (SIGKILL), "");

    const auto record = folder.getChildFile ("crash.log").loadFileAsString();
    EXPECT_TRUE (record.startsWith ("Crashed at ")) << record;
    EXPECT_TRUE (folder.getChildFile ("app.log").loadFileAsString().contains ("==== FATAL CRASH at "));
}

TEST_F (AppLogFiles, LogThatCannotBeOpenedIsReportedOnStandardError)
{
    // A file where the log folder should be: the folder, and so the log, cannot be made.
    const auto blocked = home.logFolder();
    ASSERT_TRUE (blocked.create().wasOk());

    ::testing::internal::CaptureStderr();
    const auto logger = ko::AppLog::open (blocked);
    const auto errorText = juce::String (::testing::internal::GetCapturedStderr());

    EXPECT_EQ (logger, nullptr);
    EXPECT_TRUE (errorText.contains ("cannot open the application log " + blocked.getChildFile ("app.log").getFullPathName()))
        << errorText;
}
