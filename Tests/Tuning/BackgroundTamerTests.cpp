/*
 * Checks a scan that moves busy processes of this user to nice 19 and puts them back on stop, on
 * destruction, or in the next run if the last one ended without doing so. The first scan only
 * takes CPU samples; a later one measures load against them. Each change is saved in the settings
 * as pid:original nice:start time, so that a later run can tell the same process from a new one
 * with a reused pid. The fixture supplies endless shell loops as targets, limits the scanning
 * tamers to chosen pids and reads the saved value back from disk.
 */
#include "Tuning/BackgroundTamer.h"

#include "Foundation/SettingsOptions.h"
#include "Platform/ProcessTable.h"
#include "Platform/ThreadPriority.h"
#include "Support/LogCapture.h"
#include "Support/Subprocess.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace ko
{
namespace
{
// The settings are a fixture member while the tamers are locals of the test bodies, so the
// settings outlive them. That order matters, because a tamer's destructor still removes its saved
// entries.
class BackgroundTamerTest : public ::testing::Test
{
protected:
    BackgroundTamerTest() { settings.setStorageParameters (settingsOptions()); }

    // A loop that never sleeps uses all the CPU time it can get, far above the 1 % threshold the
    // tests use.
    static bool startBusy (test::Subprocess& child) { return child.start ({ "/bin/sh", "-c", "while :; do :; done" }); }

    // -100 lies outside the nice range of -20 to 19, so a failed query cannot pass for a real
    // value.
    static int niceOf (const test::Subprocess& child) { return platform::getProcessNice (child.pid()).value_or (-100); }

    // Gives 0 if the process cannot be described, which is also a start time that parseEntries()
    // refuses.
    static std::uint64_t startTimeOf (const test::Subprocess& child)
    {
        const auto info = platform::describe (child.pid());
        return info ? info->startTime : 0;
    }

    // The value as saved on disk, read through a file object of its own.
    juce::String savedValue()
    {
        juce::PropertiesFile file (settingsOptions());
        // The fallback text tells a key that was removed from one that was saved with an empty
        // value.
        return file.getValue (BackgroundTamer::settingsKey, "<absent>");
    }

    // A tamer that only ever looks at the given processes, so a test never
    // touches what else runs on the machine.
    static void keepTo (BackgroundTamer& tamer, std::vector<int> pids)
    {
        // The list is captured by value because the tamer keeps using the filter after this call
        // has returned. An empty list lets no process through.
        tamer.setCandidateFilter ([pids] (int pid) { return std::find (pids.begin(), pids.end(), pid) != pids.end(); });
    }

    // start() scans once to take the first sample; the next scan measures.
    static void startAndScan (BackgroundTamer& tamer, float threshold)
    {
        // A period of 3600 s keeps the timer from scanning during a test, so only the explicit
        // scanOnce() measures. The 400 ms before it let the child use up CPU time that shows as a
        // difference between the two samples.
        tamer.start (threshold, 3600);
        std::this_thread::sleep_for (std::chrono::milliseconds (400));
        tamer.scanOnce();
    }

    juce::ApplicationProperties settings;
    test::LogCapture log;
};

TEST_F (BackgroundTamerTest, TamesABusyProcessAndStopPutsItBack)
{
    test::Subprocess busy;
    ASSERT_TRUE (startBusy (busy));
    ASSERT_EQ (niceOf (busy), 0);

    BackgroundTamer tamer (&settings);
    keepTo (tamer, { busy.pid() });
    startAndScan (tamer, 1.0f);

    EXPECT_EQ (niceOf (busy), platform::backgroundNiceValue);
    EXPECT_EQ (tamer.getTamedCount(), 1);
    // For pid 500 with start time 9000 the entry reads 500:0:9000, where 0 is the nice value to go
    // back to.
    const auto entry = juce::String (busy.pid()) + ":0:" + juce::String ((juce::uint64) startTimeOf (busy));
    EXPECT_EQ (savedValue(), entry);
    EXPECT_TRUE (log.contains ("[D1] tamed pid " + juce::String (busy.pid()) + " (nice 19, was 0)"));

    // Already tamed: not again, and the setting stays as it was.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    // The process now stands at nice 19. Were it taken again, 19 would be saved as its original
    // value and the restore would leave it there.
    tamer.scanOnce();
    EXPECT_EQ (tamer.getTamedCount(), 1);
    EXPECT_EQ (savedValue(), entry);

    tamer.stop();
    // Going from 19 back to 0 raises the priority, which Linux allows only with CAP_SYS_NICE or a
    // matching RLIMIT_NICE, so the test needs one of them.
    EXPECT_EQ (niceOf (busy), 0);
    EXPECT_EQ (tamer.getTamedCount(), 0);
    EXPECT_FALSE (tamer.isRunning());
    EXPECT_EQ (savedValue(), "<absent>");
    EXPECT_TRUE (log.contains ("[D1] BackgroundTamer STOPPED (all restored)"));
}

TEST_F (BackgroundTamerTest, DestructionPutsTamedProcessesBack)
{
    test::Subprocess busy;
    ASSERT_TRUE (startBusy (busy));

    {
        // The scope ends without a call to stop(), so the destructor alone has to restore the
        // process. It does so without the STOPPED line that stop() logs.
        BackgroundTamer tamer (&settings);
        keepTo (tamer, { busy.pid() });
        startAndScan (tamer, 1.0f);
        ASSERT_EQ (niceOf (busy), platform::backgroundNiceValue);
    }

    EXPECT_EQ (niceOf (busy), 0);
    EXPECT_EQ (savedValue(), "<absent>");
    EXPECT_FALSE (log.contains ("STOPPED"));
}

TEST_F (BackgroundTamerTest, LeavesProcessesBelowThresholdAlreadyInBackgroundOrOfAnotherUser)
{
    test::Subprocess belowThreshold, alreadyBackground, otherUser;
    ASSERT_TRUE (startBusy (belowThreshold));
    ASSERT_TRUE (startBusy (alreadyBackground));
    // Put at nice 19 by the test before any tamer looks, so that the tamer finds it there and must
    // not treat it as its own.
    ASSERT_EQ (platform::setProcessNice (alreadyBackground.pid(), platform::backgroundNiceValue), platform::NiceChange::changed);

    std::vector<int> candidates { belowThreshold.pid(), alreadyBackground.pid() };

    // Only root can start a process as another user, so this part is left out without root or
    // without setpriv.
    const bool canSwitchUser = ::getuid() == 0 && juce::File ("/usr/bin/setpriv").existsAsFile();
    if (canSwitchUser)
    {
        ASSERT_TRUE (otherUser.start ({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                        "-c", "while :; do :; done" }));
        // Gives setpriv time to change the user id and start the shell. Until then the process
        // still belongs to root, which is this test's user, and could rightly be tamed.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        candidates.push_back (otherUser.pid());
    }

    BackgroundTamer tamer (&settings);
    keepTo (tamer, candidates);

    // Over any share one core can give: nothing qualifies.
    startAndScan (tamer, 101.0f);
    EXPECT_EQ (tamer.getTamedCount(), 0);
    EXPECT_EQ (niceOf (belowThreshold), 0);

    // With a low threshold only the process that is this user's and not yet
    // in the background is taken.
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    // A second start() scans at once, and as samples from the earlier scans exist, this scan
    // already measures. No scanOnce() is needed before the count is checked.
    tamer.start (1.0f, 3600);
    EXPECT_EQ (tamer.getTamedCount(), 1);
    EXPECT_EQ (niceOf (belowThreshold), platform::backgroundNiceValue);
    EXPECT_EQ (niceOf (alreadyBackground), platform::backgroundNiceValue);
    if (canSwitchUser)
    {
        EXPECT_EQ (niceOf (otherUser), 0);
    }
    // An entry for this process would make a restore change a nice value that the tamer never set.
    EXPECT_FALSE (savedValue().contains (juce::String (alreadyBackground.pid()) + ":"));

    // The restore leaves the one found in the background where it was.
    tamer.stop();
    EXPECT_EQ (niceOf (belowThreshold), 0);
    EXPECT_EQ (niceOf (alreadyBackground), platform::backgroundNiceValue);
}

TEST_F (BackgroundTamerTest, StartLogsThresholdAndPeriod)
{
    // The threshold is logged with one decimal, so 12.26 shows as 12.3. A period of 0 s gives an
    // interval of 1 ms, not a timer that stands still.
    const struct
    {
        float threshold;
        int seconds;
        const char* line;
        int intervalMs;
    } cases[] = {
        { 8.0f, 5, "[D1] BackgroundTamer STARTED (threshold 8.0%, rescan 5s)", 5000 },
        { 5.0f, 3, "[D1] BackgroundTamer STARTED (threshold 5.0%, rescan 3s)", 3000 },
        { 12.26f, 0, "[D1] BackgroundTamer STARTED (threshold 12.3%, rescan 0s)", 1 },
    };

    // Runs without any settings. The empty list matters for the last case: with a period of 1 ms
    // the tamer must not get hold of real processes.
    BackgroundTamer tamer;
    keepTo (tamer, {});

    // start() is called again without a stop() in between; each call must take over the new
    // threshold and period.
    for (const auto& c : cases)
    {
        tamer.start (c.threshold, c.seconds);
        EXPECT_TRUE (log.contains (c.line)) << c.line;
        EXPECT_EQ (tamer.getTimerInterval(), c.intervalMs);
        EXPECT_TRUE (tamer.isRunning());
    }

    tamer.stop();
    EXPECT_FALSE (tamer.isTimerRunning());
}

// A run that ended without stopping the tamer left two processes at nice 19.
// Only the one whose id, owner and start time still match is put back; the
// other (an id now naming another process) is left alone.
class TamerLeftovers : public BackgroundTamerTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P (TamerLeftovers, AreRestoredOnlyForTheVeryProcessThatWasTamed)
{
    // The settings can reach a tamer through its constructor or later through setSettings(), and
    // leftovers must be put back either way.
    const bool throughSetSettings = GetParam();

    test::Subprocess sameProcess, reusedId;
    ASSERT_TRUE (sameProcess.start ({ "/bin/sleep", "60" }));
    ASSERT_TRUE (reusedId.start ({ "/bin/sleep", "60" }));
    ASSERT_EQ (platform::setProcessNice (sameProcess.pid(), 19), platform::NiceChange::changed);
    ASSERT_EQ (platform::setProcessNice (reusedId.pid(), 19), platform::NiceChange::changed);

    {
        auto* file = settings.getUserSettings();
        // The first entry is true to its process. The second has a start time one higher than the
        // real one, which is how a reused pid looks: same number, different process. The entries
        // after them have fewer than three fields and must be dropped without spoiling the first
        // two.
        file->setValue (BackgroundTamer::settingsKey,
                        juce::String (sameProcess.pid()) + ":0:" + juce::String ((juce::uint64) startTimeOf (sameProcess)) + ","
                            + juce::String (reusedId.pid()) + ":0:" + juce::String ((juce::uint64) startTimeOf (reusedId) + 1)
                            + ",4242:1,0:1,77:0,garbage");
        ASSERT_TRUE (file->save());
    }

    std::unique_ptr<BackgroundTamer> tamer;
    if (throughSetSettings)
    {
        tamer = std::make_unique<BackgroundTamer>();
        // Without settings there are no records to read, so the process stays at 19 until
        // setSettings() is called.
        EXPECT_EQ (niceOf (sameProcess), 19);
        tamer->setSettings (&settings);
    }
    else
    {
        tamer = std::make_unique<BackgroundTamer> (&settings);
    }

    EXPECT_EQ (niceOf (sameProcess), 0);
    EXPECT_EQ (niceOf (reusedId), 19);
    // The key goes as a whole, along with the entry that was not restored, so a record that no
    // longer fits is not tried again in each later run.
    EXPECT_EQ (savedValue(), "<absent>");
    EXPECT_EQ (tamer->getTamedCount(), 0);

    // Asking again (as the engine does after setSettings) finds nothing left.
    tamer->restoreEarlierRunLeftovers();
    // First and last position are equal only if the line occurs at most once. They are also equal,
    // at -1, if it is absent, so the next check asks for its presence.
    EXPECT_EQ (log.snapshot().joinIntoString ("\n").indexOf ("[D1] restored tamed-process leftovers from previous run"),
               log.snapshot().joinIntoString ("\n").lastIndexOf ("[D1] restored tamed-process leftovers from previous run"));
    EXPECT_TRUE (log.contains ("[D1] restored tamed-process leftovers from previous run"));
}

INSTANTIATE_TEST_SUITE_P (ConstructorAndSetSettings, TamerLeftovers, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool>& info) { return info.param ? "SetSettings" : "Constructor"; });

TEST (BackgroundTamerEntries, RoundTripAndRejectWhatCannotBeChecked)
{
    // Nice values can be negative, so one of the two entries has -5 and has to come back from
    // 1234:-5:987654321.
    std::unordered_map<int, BackgroundTamer::TamedProcess> tamed { { 1234, { -5, 987654321ull } }, { 77, { 0, 42 } } };
    EXPECT_EQ (BackgroundTamer::parseEntries (BackgroundTamer::formatEntries (tamed)).size(), 2u);

    // Two entries stay: 1234, and 55 with the highest nice value, 19. The others are refused one
    // by one: 4242 has no start time, 0 is no usable pid, 25 is above the nice range, 8 has start
    // time 0, x is not a number and 12 has a field too many.
    const auto parsed = BackgroundTamer::parseEntries ("1234:-5:987654321, 4242:1,0:0:5,9:25:5,8:3:0,x:1:2,12:3:4:5,55:19:7");
    ASSERT_EQ (parsed.size(), 2u);
    EXPECT_EQ (parsed.at (1234).originalNice, -5);
    EXPECT_EQ (parsed.at (1234).startTime, 987654321u);
    EXPECT_EQ (parsed.at (55).originalNice, 19);
}

} // namespace
} // namespace ko
