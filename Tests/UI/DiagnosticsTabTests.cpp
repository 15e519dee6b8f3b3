/*
 * Drives the diagnostics page against a real rack engine and a fake audio device, then checks what
 * the page shows, what it writes into the rack and what it appends to the CSV report. The tests
 * play the audio thread: they put counters, ring entries and histogram buckets straight into the
 * rack, and move the xrun count through the traits that the fake device reads live. A page takes
 * its first reading while it is built, so state is set before makeTab() or followed by refresh()
 * or timerCallback(). Button clicks through triggerClick() arrive as messages and take effect once
 * the queue is pumped, while direct calls to the handlers act at once. A second fixture renders
 * the sparkline into an image and looks for its trace by colour.
 */
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Foundation/DiagnosticsPaths.h"
#include "Rack/RackEngine.h"
#include "Support/FakeAudioDevice.h"
#include "Support/MessagePump.h"
#include "Support/TestProcessor.h"
#include "Support/X11Errors.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/DiagnosticsTab.h"

#include <climits>
#include <memory>
#include <unistd.h>

namespace
{
using ko::DiagnosticsTab;

//==============================================================================
class NamedPlugin : public ko::test::TestProcessor<>
{
public:
    explicit NamedPlugin (juce::String n)
        : pluginName (std::move (n))
    {
    }
    // Plugin lists and channel lines show this name, so tests can tell the slots apart by it.
    const juce::String getName() const override { return pluginName; }

private:
    juce::String pluginName;
};

//==============================================================================
class DiagnosticsTabTest : public ::testing::Test
{
protected:
    // Tests rely on starting with no channels: the first one they add has index 0 and is shown as
    // Ch1.
    void SetUp() override
    {
        // 48 kHz, 256 samples, latencies 128 + 384 and an xrun count the test moves.
        traits.deviceNames = { "Fake Box" };
        traits.inputs = traits.outputs = { "1", "2" };
        traits.inputLatency = 128;
        traits.outputLatency = 384;
        traits.xruns = 0;
        ko::DiagnosticsPaths::setLogBaseDirectory ({});
        // The activity stamp is static and outlives a test. Putting it back to 0 keeps a drag
        // stamped by an earlier test from holding back timer refreshes here.
        ko::UIActivityTracker::stampAt (0);
        rack = std::make_unique<ko::RackEngine> (formats);
        rack->clearAllChannels();
        // 256 samples at 48 kHz give a budget of 256 / 48 = 5.33 ms per block. The page measures
        // against this even when no device is open.
        rack->prepareToPlay (48000.0, 256);
    }

    // The page goes first because it refers to both the rack and the device manager, and closing
    // it still writes to the rack (test signal, click detection, histogram).
    void TearDown() override
    {
        tab.reset();
        rack->clearAllChannels();
        rack.reset();
        manager.closeAudioDevice();
        ko::DiagnosticsPaths::setLogBaseDirectory ({});
    }

    // Called by tests that need device columns or an A/B run. A failed ASSERT returns from this
    // helper, not from the test that called it.
    void openFakeDevice()
    {
        manager.addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (traits));
        // initialise() returns an error text, so an empty string means that the device opened.
        ASSERT_EQ (manager.initialise (2, 2, nullptr, false), "");
        ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    }

    // Replaces the current page and so ends any reference returned earlier. The new page is built
    // before the old one is destroyed, which means that the old page's closing writes reach the
    // rack after the new page has read it.
    DiagnosticsTab& makeTab()
    {
        tab = std::make_unique<DiagnosticsTab> (manager, *rack);
        tab->setSize (900, 700);
        return *tab;
    }

    // Blocks of `ms` milliseconds in every ring entry, as the audio thread writes them.
    void fillRing (double ms)
    {
        // The page reads ticks as nanoseconds: 2.0 ms is stored as 2,000,000 and shown as "2.00
        // ms".
        for (auto& entry : rack->blockTicks)
            entry.store ((std::uint64_t) (ms * 1.0e6));
        // An index equal to the ring size marks each entry as written. While nothing has been
        // recorded, the page reports that there are no samples yet.
        rack->ringIndex.store (ko::RackTimingStats::ringSize);
    }

    // Puts names[s] into slot s, which the page shows counted from one: the second name of the
    // first channel appears as "ch1.s2". The rack owns the channel and its graph, so the returned
    // reference is good while that channel exists.
    ko::ChannelGraph& channelWithPlugins (const juce::StringArray& names)
    {
        const auto index = rack->addChannel (ko::RackChannel::mono);
        auto& graph = *rack->channels[index]->graph;
        for (int s = 0; s < names.size(); ++s)
            graph.setSlotProcessor (s, std::make_unique<NamedPlugin> (names[s]));
        return graph;
    }

    // Looked up again on each call, so it follows a test that moves the log folder halfway
    // through.
    juce::File csv() const { return ko::DiagnosticsPaths::getLogDirectory().getChildFile ("benchmarks.csv"); }

    juce::StringArray csvLines() const
    {
        juce::StringArray lines;
        // Splitting at LF leaves the CR on each line, which columns() trims. The empty piece after
        // the last line end is dropped, so a header with two rows counts as 3.
        lines.addTokens (csv().loadFileAsString(), "\n", {});
        lines.removeEmptyStrings();
        return lines;
    }

    static juce::StringArray columns (const juce::String& line)
    {
        juce::StringArray cols;
        // No quote characters are given, so each comma separates two columns. Indices start at 0,
        // while the failure messages of some tests count columns from 1.
        cols.addTokens (line.trimCharactersAtEnd ("\r"), ",", {});
        return cols;
    }

    juce::AudioPluginFormatManager formats;
    // Declared before the manager so that it is destroyed after it. The open device keeps reading
    // these traits, which is how a test can change the xrun count while the device runs.
    ko::test::FakeDeviceTraits traits;
    juce::AudioDeviceManager manager;
    std::unique_ptr<ko::RackEngine> rack;
    // Declared last, so that even without TearDown() it would be destroyed before the rack and the
    // manager it refers to.
    std::unique_ptr<DiagnosticsTab> tab;
};

//==============================================================================
// The report file.

TEST_F (DiagnosticsTabTest, SnapshotRowsAppendUnderOneHeaderWithTwentyFiveColumns)
{
    auto& t = makeTab();
    t.exportReportButton.triggerClick();
    t.exportReportButton.triggerClick();
    // triggerClick() posts a message instead of calling the handler, so neither row is written
    // until the queue runs.
    ko::test::pumpMessagesFor (50);

    const auto text = csv().loadFileAsString();
    EXPECT_TRUE (text.startsWith (ko::BenchmarkReport::header()));
    // The search starts at index 1 to skip the header's own first word at index 0. Any later match
    // would be a second header.
    EXPECT_EQ (text.indexOf (1, "timestamp,"), -1) << "the header is written once";
    // Once the CR LF pairs are removed, an LF that is still there must have stood alone.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends with CR LF";

    const auto lines = csvLines();
    // One header and one row per click.
    ASSERT_EQ (lines.size(), 3);
    const auto row = columns (lines[1]);
    ASSERT_EQ (row.size(), 25) << lines[1];

    // No device: zeros in the device columns and in every percentage.
    EXPECT_EQ (row[1], "?");
    EXPECT_EQ (row[2], "0");
    EXPECT_EQ (row[3], "0");
    EXPECT_EQ (row[4], "0.00");
    EXPECT_EQ (row[7], "snapshot");
    EXPECT_EQ (row[8], "off");
    for (int c = 10; c <= 15; ++c)
        EXPECT_EQ (row[c], "0.00") << c;
    EXPECT_EQ (row[17], "0");
    EXPECT_EQ (row[24], "OFF");
    EXPECT_TRUE (t.benchmarkStatus.getText().startsWith ("Saved to benchmarks.csv  (snapshot)"));
}

TEST_F (DiagnosticsTabTest, SnapshotRowCarriesTheDeviceRackAndTuningColumns)
{
    openFakeDevice();
    traits.xruns = -3; // a driver that does not count reports as 0
    channelWithPlugins ({ "Comp", "EQ" });
    rack->addChannel (ko::RackChannel::mono);
    fillRing (2.0);
    rack->blocksTimed = 1234;
    rack->overruns = 5;
    rack->testSignal = 2;
    rack->lptEnabled = false;

    auto& t = makeTab();
    t.appendReportRow ("snapshot");
    const auto row = columns (csvLines()[1]);
    ASSERT_EQ (row.size(), 25);

    // expected[c] is compared with row[c + 2], so the list starts at the sample rate. The sixth
    // entry, "snapshot", is row[7], and "sine" in row[8] comes from the test signal value 2 set
    // above.
    const juce::StringArray expected { "48000", "256", "5.33", "2", "2", "snapshot", "sine", "1234" };
    for (int c = 0; c < expected.size(); ++c)
        EXPECT_EQ (row[c + 2], expected[c]) << "column " << c + 3;

    // 2 ms out of 5.333 ms is 37.50 %. The expected value is built from the exact quotient,
    // because the rounded 5.33 would give 37.52.
    EXPECT_EQ (row[11], juce::String (200.0 / (256.0 / 48.0), 2)) << "p50 of 2 ms blocks against a 5.33 ms buffer";
    EXPECT_EQ (row[16], "5");
    EXPECT_EQ (row[17], "0");
    EXPECT_EQ (row[19], "0.00");
    EXPECT_EQ (row[20], "0");
    // fromISO8601() yields time 0 for text it cannot parse, so a positive value shows that the
    // timestamp is well formed.
    EXPECT_TRUE (juce::Time::fromISO8601 (row[0]).toMilliseconds() > 0) << row[0];
}

TEST_F (DiagnosticsTabTest, WorkerCapColumnFollowsTheCombo)
{
    auto& t = makeTab();
    // Pairs of combo id and expected text in row[22]. The column takes the combo's choice, so the
    // test needs no worker pool.
    const std::pair<int, const char*> cases[] = { { 1, "off" }, { 2, "1" }, { 3, "2" } };

    for (const auto& [id, expected] : cases)
    {
        t.workerCapCombo.setSelectedId (id, juce::sendNotificationSync);
        t.appendReportRow ("snapshot");
        // Each pass appends another row to the same file, so the newest one is last.
        EXPECT_EQ (columns (csvLines().strings.getLast())[22], expected) << id;
    }
}

TEST_F (DiagnosticsTabTest, BenchmarkRowReportsTheHistogramWindow)
{
    openFakeDevice();
    // The count at the start of the window is the baseline. It ends at 6 below, so the row reports
    // 6 - 4 = 2 xruns.
    traits.xruns = 4;
    auto& t = makeTab();
    t.onBenchmarkClicked();
    ASSERT_TRUE (t.isBenchmarkRunning());

    // Filled after the start, because starting a benchmark clears these counters. Bucket 40 holds
    // the blocks that took from 40 % to just under 41 % of the budget.
    rack->loadHistogram[40] = 1000;
    rack->discontinuities = 3;
    rack->worstDelta = 0.75f;
    traits.xruns = 6;
    t.onBenchmarkClicked(); // the second click ends the window early

    EXPECT_FALSE (t.isBenchmarkRunning());
    EXPECT_FALSE (rack->histogramEnabled.load());
    EXPECT_EQ (t.benchmarkButton.getButtonText(), "Benchmark 60s");

    const auto row = columns (csvLines()[1]);
    ASSERT_EQ (row.size(), 25);
    // The label names the kind of run and not its length: a window stopped early carries it too.
    EXPECT_EQ (row[7], "benchmark60s");
    // Covers row[9] to row[19]. With 1000 blocks in bucket 40, row[10] gives the middle of the
    // bucket, 40.50, while row[11] to row[14] give its lower edge, 40.00. The later "2" is the
    // xrun difference, followed by the 3 discontinuities and the worst jump of 0.75.
    const juce::StringArray expected { "1000", "40.50", "40.00", "40.00", "40.00", "40.00",
                                       "0.00", "0",     "2",     "3",     "0.75" };
    for (int c = 0; c < expected.size(); ++c)
        EXPECT_EQ (row[c + 9], expected[c]) << "column " << c + 10;
    EXPECT_TRUE (t.benchmarkStatus.getText().startsWith ("Saved to benchmarks.csv  (benchmark60s)"));
}

TEST_F (DiagnosticsTabTest, AReportThatCannotBeWrittenSaysSo)
{
    auto& t = makeTab();

    // An unwritable log folder: the base is an existing folder nothing can be created in.
    ko::DiagnosticsPaths::setLogBaseDirectory (juce::File ("/proc"));
    t.appendReportRow ("snapshot");
    EXPECT_EQ (t.benchmarkStatus.getText(), "Could not write benchmarks.csv  (snapshot)");

    // A file that opens but whose bytes go nowhere: the write and the flush fail.
    ko::DiagnosticsPaths::setLogBaseDirectory ({});
    ASSERT_TRUE (juce::File ("/dev/full").existsAsFile());
    // /dev/full can be opened, but each write to it fails with "no space left". The link puts it
    // where the report file belongs, so the failure comes after a successful open.
    ASSERT_TRUE (juce::File ("/dev/full").createSymbolicLink (csv(), true));
    t.appendReportRow ("benchmark60s");
    EXPECT_EQ (t.benchmarkStatus.getText(), "Could not write benchmarks.csv  (benchmark60s)");

    // The status comes back once a row is saved again.
    ASSERT_TRUE (csv().deleteFile());
    t.appendReportRow ("snapshot");
    EXPECT_EQ (t.benchmarkStatus.getText(), "Saved to benchmarks.csv  (snapshot)");
}

//==============================================================================
// The benchmark window.

TEST_F (DiagnosticsTabTest, BenchmarkClearsTheCountersAndEndsOnTheTimerWhileHidden)
{
    // Leftovers from before the window. They must not be zero, or the zeros checked after the
    // click would prove nothing.
    rack->blocksTimed = 99;
    rack->overruns = 9;
    rack->lateCallbacks = 2;
    rack->loadHistogram[7] = 5;
    rack->discontinuities = 4;

    auto& t = makeTab(); // never on the desktop: not showing
    // Shortens the 60 s window so that the page's own timer can end it well within the 3000 ms
    // allowed below.
    t.benchmarkDurationMs = 300;
    t.onBenchmarkClicked();

    EXPECT_TRUE (rack->histogramEnabled.load());
    EXPECT_EQ (rack->blocksTimed.load(), 0u);
    EXPECT_EQ (rack->overruns.load(), 0u);
    EXPECT_EQ (rack->lateCallbacks.load(), 0);
    EXPECT_EQ (rack->loadHistogram[7].load(), 0u);
    EXPECT_EQ (rack->discontinuities.load(), 0);
    EXPECT_EQ (t.benchmarkButton.getButtonText(), "Stop benchmark");
    EXPECT_EQ (t.benchmarkStatus.getText(), "Benchmark running...");

    EXPECT_TRUE (ko::test::pumpUntil ([&] { return ! t.isBenchmarkRunning(); }, 3000));
    EXPECT_FALSE (rack->histogramEnabled.load());
    // A header and a single row: the timer saves the run once.
    ASSERT_EQ (csvLines().size(), 2);
    ASSERT_EQ (columns (csvLines()[1]).size(), 25);
    EXPECT_EQ (columns (csvLines()[1])[7], "benchmark60s");
}

TEST_F (DiagnosticsTabTest, BenchmarkStartedJustBeforeTheCounterWrapsStillEnds)
{
    // The counter starts at 4294966795, so a window of 2000 ms ends at 1499, past the wrap.
    // Comparing the two numbers directly would end the run at once. The remaining time has to come
    // from unsigned subtraction, which gives the right answer across the wrap.
    juce::uint32 now = 0xFFFFFFFFu - 500u;
    auto& t = makeTab();
    // The lambda reads the local variable by reference, so adding to it moves the page's clock
    // without any waiting.
    t.millisecondClock = [&] { return now; };
    t.benchmarkDurationMs = 2000;
    t.onBenchmarkClicked();

    // The clock now reads 499, and 1499 - 499 leaves 1000 ms, shown as 1 second.
    now += 1000; // past the wrap, one second to go
    t.timerCallback();
    EXPECT_TRUE (t.isBenchmarkRunning());
    EXPECT_EQ (t.benchmarkSecondsLeft(), 1u);

    now += 1000;
    t.timerCallback();
    EXPECT_FALSE (t.isBenchmarkRunning());
    EXPECT_EQ (csvLines().size(), 2);
}

TEST_F (DiagnosticsTabTest, CountdownShowsWhileRunningAndTheSavedTextStaysAfterwards)
{
    juce::uint32 now = 1000;
    auto& t = makeTab();
    t.millisecondClock = [&] { return now; };
    t.onBenchmarkClicked();
    // Of the 60000 ms, 44500 are left. The countdown drops the fraction and shows 44 s.
    now += 15500;
    t.refresh();
    EXPECT_EQ (t.benchmarkStatus.getText(), "Benchmark running...  44 s left");

    t.finishBenchmarkRun();
    // A refresh after the run must leave the saved message alone. The countdown text belongs to a
    // running benchmark.
    t.refresh();
    EXPECT_EQ (t.benchmarkStatus.getText(), "Saved to benchmarks.csv  (benchmark60s)");
}

//==============================================================================
// The controls.

TEST_F (DiagnosticsTabTest, ControlsWriteTheRackAndClosingSilencesIt)
{
    auto& t = makeTab();
    // Combo ids are the signal value plus one, because JUCE keeps id 0 for "nothing selected". Id
    // 3 therefore writes 2, and a silent rack shows id 1.
    t.testSignalCombo.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (rack->testSignal.load(), 2);

    t.clickDetectToggle.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_TRUE (rack->discontinuityDetect.load());

    // This toggle starts switched on, so one click turns it off. Unlike the test signal and click
    // detection, the setting survives closing the page, as the new page below shows.
    t.lptToggle.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_FALSE (rack->lptEnabled.load());

    // Leaves a benchmark running, so that closing the page has to switch the histogram off itself.
    t.onBenchmarkClicked();
    tab.reset();
    EXPECT_EQ (rack->testSignal.load(), 0);
    EXPECT_FALSE (rack->discontinuityDetect.load());
    EXPECT_FALSE (rack->histogramEnabled.load());

    // A new page starts where the rack now is.
    auto& again = makeTab();
    EXPECT_EQ (again.testSignalCombo.getSelectedId(), 1);
    EXPECT_FALSE (again.clickDetectToggle.getToggleState());
    EXPECT_FALSE (again.lptToggle.getToggleState());
}

// The rack's pool has as many workers as this machine's cores give it: the combo reads
// the first worker's cap and writes the first two workers, as far as there are any, and
// never a third. Without a pool it shows "uncapped" and a choice writes nothing.
TEST_F (DiagnosticsTabTest, WorkerCapComboReadsAndWritesTheFirstTwoWorkers)
{
    // Remembered here because the pool is removed before the test decides whether to report itself
    // as skipped.
    const auto hadPool = rack->workerPool != nullptr;

    if (auto* pool = rack->workerPool.get())
    {
        const auto workers = pool->getNumWorkers();
        // Pairs of cap and combo id. A cap of 0 shows as uncapped, like INT_MAX, and 5 shows as
        // the highest choice, id 3.
        const std::pair<int, int> shown[] = { { INT_MAX, 1 }, { 0, 1 }, { 1, 2 }, { 5, 3 } };

        for (const auto& [cap, id] : shown)
        {
            // Clears the cap left by the previous pass before the first worker alone gets a new
            // one.
            pool->setEarlyTaskCap (INT_MAX);
            pool->setWorkerTaskCap (0, cap); // the second worker stays uncapped
            // A new page for each cap, because the combo takes its choice from the pool when the
            // page is built.
            EXPECT_EQ (makeTab().workerCapCombo.getSelectedId(), id) << cap;
        }

        // A combo box notifies when its selection changes. The last page above shows id 3, so the
        // order 2, 3, 1 makes each step a real change that reaches the pool.
        const std::pair<int, int> written[] = { { 2, 1 }, { 3, 2 }, { 1, INT_MAX } };

        for (const auto& [id, cap] : written)
        {
            tab->workerCapCombo.setSelectedId (id, juce::sendNotificationSync);

            for (int w = 0; w < workers; ++w)
                EXPECT_EQ (pool->getWorkerTaskCap (w), w < 2 ? cap : INT_MAX)
                    << "id " << id << ", worker " << w << " of " << workers;
        }
    }

    // Removing the pool lets the serial case run on any machine, also on one that had workers.
    rack->workerPool.reset();
    auto& serial = makeTab();
    EXPECT_EQ (serial.workerCapCombo.getSelectedId(), 1);
    // With no pool there is no cap to read back. The check is that the choice is handled without
    // one.
    serial.workerCapCombo.setSelectedId (2, juce::sendNotificationSync);

    if (! hadPool)
        GTEST_SKIP() << "this machine runs the rack serially: only the serial rack was shown";
}

TEST_F (DiagnosticsTabTest, OpenLogFolderRevealsTheLogFolder)
{
    auto& t = makeTab();
    juce::File revealed;
    // Takes the place of opening a file manager: it records the folder and reports success.
    t.revealFolder = [&] (const juce::File& f)
    {
        revealed = f;
        return true;
    };
    t.openLogFolderButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (revealed, ko::DiagnosticsPaths::getLogDirectory());
    EXPECT_TRUE (revealed.isDirectory());
}

// A run locks the controls that would change the load, the benchmark button does nothing
// meanwhile, and a second click cancels.
TEST_F (DiagnosticsTabTest, AbRunLocksTheControlsAndASecondClickCancels)
{
    if (rack->workerPool == nullptr)
        GTEST_SKIP() << "this machine runs the rack serially";

    openFakeDevice();
    // Gives side A a known spin of 0, so that side B, which sets another value, differs from it.
    rack->workerPool->setWorkerSpin (0);
    auto& t = makeTab();
    // The A/B button is left out on purpose: it stays enabled during a run because it then serves
    // as the cancel button.
    juce::Component* const locked[]
        = { &t.testSignalCombo, &t.clickDetectToggle, &t.benchmarkButton, &t.exportReportButton, &t.lptToggle,
            &t.workerCapCombo,  &t.abChangeCombo,     &t.abPairsCombo,    &t.abSecondsCombo };
    EXPECT_TRUE (t.abRunButton.isEnabled());

    // The benchmark and the A/B run both record into the rack's one histogram, so the second must
    // wait for the first to stop.
    t.onBenchmarkClicked();
    t.onAbStartClicked();
    EXPECT_EQ (t.abStatus.getText(), "Stop the 60 s benchmark first.");
    EXPECT_FALSE (t.abRunner->isRunning());
    t.onBenchmarkClicked(); // the early stop

    // No notification is needed, because the choice is read when the run starts.
    t.abChangeCombo.setSelectedId (3, juce::dontSendNotification); // spin -> 2000
    t.abReport.setText ("an earlier report", juce::dontSendNotification);
    t.onAbStartClicked();
    ASSERT_TRUE (t.abRunner->isRunning()) << t.abStatus.getText();
    // The defaults are 3 pairs of 30 s. Each pair has an A and a B phase, hence "Phase 1/6" below.
    EXPECT_EQ (t.abRunner->getOptions().pairs, 3);
    EXPECT_EQ (t.abRunner->getOptions().seconds, 30);
    EXPECT_EQ (t.abStatus.getText(), "Phase 1/6  A  -  settling...");
    EXPECT_EQ (t.abReport.getText(), "");
    EXPECT_EQ (t.abRunButton.getButtonText(), "Cancel A/B");
    EXPECT_TRUE (t.abRunButton.isEnabled());
    for (auto* c : locked)
        EXPECT_FALSE (c->isEnabled()) << c->getName();

    // Calls the handler directly, past the disabled button, to show that the handler itself also
    // refuses during a run.
    t.onBenchmarkClicked();
    EXPECT_FALSE (t.isBenchmarkRunning());

    t.onAbStartClicked();
    EXPECT_FALSE (t.abRunner->isRunning());
    EXPECT_EQ (t.abStatus.getText(), "A/B cancelled - settings restored.");
    EXPECT_EQ (t.abRunButton.getButtonText(), "Run A/B");
    EXPECT_EQ (t.abReport.getText(), "");
    for (auto* c : locked)
        EXPECT_TRUE (c->isEnabled());
}

// The test plays the audio thread: while a window records, every block costs 20 % in A
// and 40 % in B.
TEST_F (DiagnosticsTabTest, AFinishedAbRunShowsTheReportAndWhereItWasSaved)
{
    if (rack->workerPool == nullptr)
        GTEST_SKIP() << "this machine runs the rack serially";

    openFakeDevice();
    rack->workerPool->setWorkerSpin (0);
    auto& t = makeTab();
    t.abChangeCombo.setSelectedId (2, juce::dontSendNotification); // spin -> 500
    t.abPairsCombo.setSelectedId (2, juce::dontSendNotification);
    // Replaces the real phase lengths so that the run fits into the 10 s limit. The report heading
    // still prints the 30 s chosen in the combo.
    t.abRunner->phaseLengths = { 0, 5 };
    t.onAbStartClicked();
    ASSERT_TRUE (ko::test::pumpUntil (
        [&]
        {
            // The predicate runs again and again while messages are pumped, and each call adds one
            // block. A spin of 500 means that side B is active, so the block goes into bucket 40,
            // otherwise into bucket 20.
            if (rack->histogramEnabled.load())
                ++rack->loadHistogram[rack->workerPool->getWorkerSpin() == 500 ? 40 : 20];
            return ! t.abRunner->isRunning();
        },
        10000));

    EXPECT_EQ (t.abStatus.getText(), "A/B done - saved to bench_ab.csv");
    EXPECT_TRUE (
        t.abReport.getText().startsWith ("A: (current)   B: spin -> 500   |   2 x 2 x 30 s   |   256 smp @ 48000 Hz"))
        << t.abReport.getText();
    // Side A reads 20.00 and side B 40.00, a difference of +20.00. More load is worse, hence the
    // verdict.
    EXPECT_TRUE (
        t.abReport.getText().contains ("\np50 %           20.00      40.00      +20.00     0.00      B WORSE\n"))
        << t.abReport.getText();
    EXPECT_EQ (t.abRunButton.getButtonText(), "Run A/B");
    // The runner puts the worker spin back to what it was before the run.
    EXPECT_EQ (rack->workerPool->getWorkerSpin(), 0);
    EXPECT_TRUE (ko::AbBenchRunner::csvFile().existsAsFile());
}

TEST_F (DiagnosticsTabTest, AbRefusalsAndFailuresShowTheRunnersText)
{
    auto& t = makeTab();
    // The refusal for a missing device comes up even without a worker pool, so this part runs
    // before the skip.
    t.onAbStartClicked();
    EXPECT_EQ (t.abStatus.getText(), "No audio device is running.");
    EXPECT_EQ (t.abRunButton.getButtonText(), "Run A/B");

    if (rack->workerPool == nullptr)
        GTEST_SKIP() << "this machine runs the rack serially";

    // The fake device never calls the rack: the first window counts no block.
    openFakeDevice();
    rack->workerPool->setWorkerSpin (0);
    t.abChangeCombo.setSelectedId (2, juce::dontSendNotification);
    t.abRunner->phaseLengths = { 0, 1 };
    t.onAbStartClicked();
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return ! t.abRunner->isRunning(); }, 3000));
    EXPECT_EQ (t.abStatus.getText(),
               "A/B aborted: the engine processed no blocks (is audio running?) - settings restored.");
    // An aborted run must also unlock the controls and restore the spin, just like a finished or
    // cancelled one.
    EXPECT_TRUE (t.benchmarkButton.isEnabled());
    EXPECT_EQ (rack->workerPool->getWorkerSpin(), 0);
}

//==============================================================================
// The live figures.

TEST_F (DiagnosticsTabTest, DeviceLineAndXrunsFollowTheDriver)
{
    openFakeDevice();
    // A negative count means that the driver has no figure, so no baseline is taken yet.
    traits.xruns = -1;
    auto& t = makeTab();
    // The round trip is the sum of both latencies: (128 + 384) / 48 = 10.67 ms.
    EXPECT_EQ (t.deviceLine.getText(), "48000 Hz   256 smp (5.33 ms)   RT 10.67 ms");
    EXPECT_EQ (t.xrunLine.getText(), "xruns: (driver does not report)");
    EXPECT_EQ (t.xrunLine.findColour (juce::Label::textColourId), juce::Colour (0xFFD3D3D3));

    traits.xruns = 7;
    t.refresh();
    EXPECT_EQ (t.xrunLine.getText(), "xruns since open: 0") << "the first count becomes the baseline";

    // 9 minus the baseline of 7 gives the 2 shown.
    traits.xruns = 9;
    t.refresh();
    EXPECT_EQ (t.xrunLine.getText(), "xruns since open: 2");
    EXPECT_EQ (t.xrunLine.findColour (juce::Label::textColourId), juce::Colour (0xFFFFA500));

    t.resetXrunsButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (t.xrunLine.getText(), "xruns since open: 0");

    // The reset above moved the baseline to 9. A count of 3 lies below it, and the page shows that
    // as "does not report" instead of a negative number. Another reset takes 3 as the baseline.
    traits.xruns = 3; // the driver restarted its count
    t.refresh();
    EXPECT_EQ (t.xrunLine.getText(), "xruns: (driver does not report)");
    t.onResetXrunsClicked();
    EXPECT_EQ (t.xrunLine.getText(), "xruns since open: 0");
}

TEST_F (DiagnosticsTabTest, WithoutADeviceTheEngineFiguresStillShow)
{
    // 2 ms of the 5.33 ms budget is 37.5 %, shown rounded as 38 %. With equal blocks, the average
    // and the peak are the same.
    fillRing (2.0);
    rack->overruns = 3;
    rack->blocksTimed = 100;
    rack->nearOverruns = 4;
    rack->lateCallbacks = 2;
    rack->maxLateMs = 6.5f;
    auto& t = makeTab();

    EXPECT_EQ (t.deviceLine.getText(), "No device.");
    EXPECT_EQ (t.overDeadlineLine.getText(),
               "Over deadline: 3 / 100 blk   (>80%: 4)   late callbacks: 2 (worst +6.50 ms)");
    EXPECT_EQ (t.overDeadlineLine.findColour (juce::Label::textColourId), juce::Colour (0xFFFFA500));
    EXPECT_EQ (t.audioThreadLine.getText(), "Audio thread: 38% avg, 38% pk");
    EXPECT_TRUE (t.timingText.getText().startsWith ("median  2.00 ms  (38% of 5.33 ms budget)\n"))
        << t.timingText.getText();
    EXPECT_TRUE (t.timingText.getText().contains ("\n\n  -- makespan (bloque mediano) --\n\n"));
    EXPECT_EQ (t.sparkline.numSamples, 256);
    EXPECT_NEAR (t.sparkline.budgetMs, 5.333f, 0.001f);
}

TEST_F (DiagnosticsTabTest, APeakOverTheDeadlineIsFlagged)
{
    auto& t = makeTab();
    EXPECT_EQ (t.timingText.getText(), "(no samples yet - start audio)");
    EXPECT_EQ (t.sparkline.numSamples, 0);

    // One percent over the budget, about 5.39 ms, is enough to raise the flag.
    fillRing (256.0 / 48.0 * 1.01);
    t.refresh();
    EXPECT_EQ (t.audioThreadLine.getText(), "Audio thread: 101% avg, 101% pk   over deadline");
    EXPECT_EQ (t.audioThreadLine.findColour (juce::Label::textColourId),
               juce::Colour (DiagnosticsTab::overDeadlineColour));
    EXPECT_EQ (t.timingText.findColour (juce::Label::textColourId), juce::Colour (0xFFFFA500));
}

TEST_F (DiagnosticsTabTest, TopPluginsListsTheFiveBusiestAboveATenthOfAPercent)
{
    auto& a = channelWithPlugins ({ "A", "B", "C", "D" });
    auto& b = channelWithPlugins ({ "E", "F", "G" });
    // Across both channels the order is 60.4, 12, 7, 3 and 2. That fills the five places, so G at
    // 1 % and D at 0.1 % do not appear.
    const float loads[] = { 12.0f, 60.4f, 3.0f, 0.1f };
    for (int s = 0; s < 4; ++s)
        a.slotCpuAvgPercent[(size_t) s] = loads[s];
    b.slotCpuAvgPercent[0] = 7.0f;
    b.slotCpuAvgPercent[1] = 2.0f;
    b.slotCpuAvgPercent[2] = 1.0f;

    auto& t = makeTab();
    EXPECT_EQ (t.topPluginsList.getText(),
               "60%  B  (ch1.s2)\n12%  A  (ch1.s1)\n7%  E  (ch2.s1)\n3%  C  (ch1.s3)\n"
               "2%  F  (ch2.s2)");
    EXPECT_EQ (t.topPluginsList.findColour (juce::Label::textColourId), juce::Colour (0xFFFFA500));
}

TEST_F (DiagnosticsTabTest, ChannelLinesAndHeadroomVerdict)
{
    auto& graph = channelWithPlugins ({ "Comp", "Verb" });
    rack->channels[0]->name = "Vox";
    rack->addChannel (ko::RackChannel::mono);
    graph.slotCpuAvgPercent[0] = 10.0f;
    graph.slotCpuPeakPercent[0] = 20.0f;
    graph.slotCpuAvgPercent[1] = 5.0f;
    graph.slotCpuPeakPercent[1] = 55.0f;
    // Core and worker are kept per channel in the rack, and the channel line ends with them as
    // "@core 3 (w1)".
    rack->channelCore[0] = 3;
    rack->channelWorker[0] = 1;

    const auto budget = 256.0 / 48.0;
    struct Case
    {
        int pct;
        const char* verdict;
        juce::uint32 colour;
    };
    // 84 and 85 stand on either side of the step from "low" to "over budget". The 69 % case must
    // stay last, because the channel lines checked after the loop still show its cost.
    const Case cases[] = { { 84, "Headroom low: Ch1 Vox 84% of block budget", 0xFFFFA500 },
                           { 85, "OVER BUDGET RISK: Ch1 Vox 85% of block budget", 0xFFFF4500 },
                           { 69, "Headroom OK (worst Ch1 69%)", 0xFF808080 } };

    auto& t = makeTab();
    for (const auto& c : cases)
    {
        // The cost is stored in milliseconds: 69 % of 5.333 ms is 3.68 ms, the figure in the
        // channel line.
        rack->costEma[0] = (float) (budget * c.pct / 100.0);
        t.refresh();
        EXPECT_EQ (t.headroomLabel.getText(), c.verdict);
        EXPECT_EQ (t.headroomLabel.findColour (juce::Label::textColourId), juce::Colour (c.colour)) << c.pct;
    }

    const auto lines = juce::StringArray::fromLines (t.channelList.getText());
    ASSERT_EQ (lines.size(), 2);
    // Average and peak are sums over the slots: 10 + 5 = 15 and 20 + 55 = 75. The worst slot is
    // picked by its peak, which is why Verb is named although Comp has the higher average.
    EXPECT_TRUE (lines[0].startsWith ("Ch1  Vox  15% avg  75% pk  (2 active)   CG 3.68 ms (69%)   worst: S2 Verb 55%"))
        << lines[0];
    EXPECT_TRUE (lines[0].endsWith ("   @core 3 (w1)")) << lines[0];
    EXPECT_TRUE (lines[1].startsWith ("Ch2  ")) << lines[1];
    EXPECT_TRUE (lines[1].contains ("  0% avg  0% pk   CG 0.00 ms (0%)")) << lines[1];

    // Clears the peaks in the graph itself and updates the list at once. The averages stay, so the
    // line still reads 15 %.
    t.resetCpuPeaksButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (graph.slotCpuPeakPercent[1].load(), 0.0f);
    EXPECT_TRUE (t.channelList.getText().startsWith ("Ch1  Vox  15% avg  0% pk  (2 active)   CG"));
}

TEST_F (DiagnosticsTabTest, EmptyRackShowsItsOwnTexts)
{
    auto& t = makeTab();
    EXPECT_EQ (t.channelList.getText(), "(no channels)");
    EXPECT_EQ (t.topPluginsList.getText(), "(no plugins loaded)");
    EXPECT_EQ (t.headroomLabel.getText(), "");
}

TEST_F (DiagnosticsTabTest, WorkerListShowsEveryWorkerAndTheStallCount)
{
    auto& t = makeTab();
    auto* pool = rack->workerPool.get();

    // A pool without workers is shown the same way as no pool at all.
    if (pool == nullptr || pool->getNumWorkers() < 1)
    {
        EXPECT_EQ (t.workersList.getText(), "(no worker pool)");
        return;
    }

    const auto lines = juce::StringArray::fromLines (t.workersList.getText());
    // One line for each worker, then the line with the barrier stalls.
    ASSERT_EQ (lines.size(), pool->getNumWorkers() + 1);
    for (int w = 0; w < pool->getNumWorkers(); ++w)
        EXPECT_TRUE (lines[w].startsWith ("W" + juce::String (w) + " core " + juce::String (pool->getWorkerCore (w))))
            << lines[w];
    EXPECT_TRUE (lines[0].endsWith ("  0%")) << "the first reading has nothing to compare with";
    EXPECT_TRUE (lines.strings.getLast().startsWith ("Barrier stalls: "));
}

TEST_F (DiagnosticsTabTest, ForeignProcessesAreSampledEveryFourthRefresh)
{
    // A shell loop that keeps a core busy, so that at least one foreign process rises above the
    // 0.5 % limit.
    juce::ChildProcess hog;
    ASSERT_TRUE (hog.start (juce::StringArray { "/bin/sh", "-c", "while :; do :; done" }));

    auto& t = makeTab(); // refresh 1
    t.refresh();
    t.refresh();
    EXPECT_EQ (t.foreignList.getText(), "");
    t.refresh(); // the 4th: the monitor's first sample only records times
    EXPECT_EQ (t.foreignList.getText(), "(none above 0.5%)");

    // Load is worked out between two samples, so some time has to pass for the child to use the
    // processor.
    juce::Thread::sleep (300);
    for (int i = 0; i < 4; ++i)
        t.refresh();
    // Stopped before the assertions below, since a failed one leaves the test early and destroying
    // a ChildProcess does not end the child.
    hog.kill();

    // The busy child guarantees at least one entry; on a shared machine others may
    // outrank it, so only the layout of the lines is checked.
    const auto lines = juce::StringArray::fromLines (t.foreignList.getText());
    ASSERT_GE (lines.size(), 1);
    ASSERT_LE (lines.size(), 5);
    for (const auto& line : lines)
    {
        // name (22) + " " + cpu (6) + "%", then maybe "  (system)"
        EXPECT_EQ (line.substring (29, 30), "%") << line;
        EXPECT_TRUE (line.substring (23, 29).trim().containsOnly ("0123456789.")) << line;
    }
}

TEST_F (DiagnosticsTabTest, TimerRefreshesOnlyWhileShowingAndTheUserIsNotMovingWindows)
{
    auto& t = makeTab();
    juce::uint32 now = 100000;
    t.millisecondClock = [&] { return now; };

    rack->overruns = 1;
    // The page read 0 overruns when it was built. If the label still says 0, the timer did not
    // refresh it.
    t.timerCallback();
    EXPECT_TRUE (t.overDeadlineLine.getText().startsWith ("Over deadline: 0 / ")) << "hidden: no refresh";
    // Hidden behind another tab the page still exists: the rack keeps recording for it.
    EXPECT_EQ (rack->detailTimingStamp.load(), now);
    EXPECT_EQ ((juce::uint32) rack->stripPollStampMs.load(), now);

    ko::test::tolerateXErrors();
    // A component counts as showing once it has a desktop window and is visible, so both calls are
    // needed.
    t.addToDesktop (0);
    t.setVisible (true);
    // The stamp is 100100 and the clock moves to 100150, so the last activity is 50 ms old and the
    // timer holds back. After the next step it is 350 ms old, and the page refreshes again.
    ko::UIActivityTracker::stampAt (now + 100);
    now += 150;
    t.timerCallback();
    EXPECT_TRUE (t.overDeadlineLine.getText().startsWith ("Over deadline: 0 / ")) << "a window is being dragged";
    EXPECT_EQ (rack->detailTimingStamp.load(), now - 150) << "nor stamped while a window is dragged";

    now += 300;
    t.timerCallback();
    EXPECT_TRUE (t.overDeadlineLine.getText().startsWith ("Over deadline: 1 / "));
    EXPECT_EQ (rack->detailTimingStamp.load(), now);
}

TEST_F (DiagnosticsTabTest, LayoutGrowsWithTheChannelListAndPaintsTheDarkTheme)
{
    for (int i = 0; i < 3; ++i)
        rack->addChannel (ko::RackChannel::mono);

    auto& t = makeTab();
    // The list takes 18 pixels per channel: 3 channels give 54, and a fourth gives 72.
    EXPECT_EQ (t.channelList.getBounds(), juce::Rectangle<int> (12, 574, 900 - 34, 54));
    EXPECT_EQ (t.headroomLabel.getY(), 54 + 576);

    // The positions below are measured from this edge, so they hold whatever the height of the
    // lists above it.
    const auto e = t.foreignList.getBottom();
    EXPECT_EQ (t.benchmarkButton.getBounds(), juce::Rectangle<int> (12, e + 96, 160, 36));
    EXPECT_EQ (t.content.getHeight(), t.bottomNote.getY() - 52 + 136);

    rack->addChannel (ko::RackChannel::mono);
    t.refresh();
    EXPECT_EQ (t.channelList.getHeight(), 72) << "a new line is laid out at once";

    // Pixel (5, 5) lies left of the 12 pixel margin where the controls begin, so it shows the
    // plain background.
    const auto image = t.createComponentSnapshot ({ 0, 0, 900, 700 }, true, 1.0f);
    EXPECT_EQ (image.getPixelAt (5, 5), juce::Colour (DiagnosticsTab::backgroundColour));
}

//==============================================================================
// The sparkline.

class DiagnosticsSparklineTest : public ::testing::Test
{
protected:
    // 258 x 62: a 256 x 60 plot area starting at (1, 1).
    juce::Image render()
    {
        // The snapshot paints the component into an image without a window, at scale 1, so image
        // pixels match component coordinates.
        line.setSize (258, 62);
        return line.createComponentSnapshot (line.getLocalBounds(), true, 1.0f);
    }

    // The rows of column x where the trace shows (its blue stands out against every other
    // colour of the component, also where antialiasing blends it).
    static juce::Array<int> traceRows (const juce::Image& image, int x)
    {
        // Antialiasing can spread the trace over several rows, so they are returned as a list from
        // top to bottom: the first is the highest point and the last the lowest.
        juce::Array<int> rows;
        for (int y = 0; y < image.getHeight(); ++y)
            if (const auto p = image.getPixelAt (x, y); (int) p.getBlue() - (int) p.getRed() > 60)
                rows.add (y);
        return rows;
    }

    static bool anyTrace (const juce::Image& image)
    {
        for (int x = 0; x < image.getWidth(); ++x)
            if (! traceRows (image, x).isEmpty())
                return true;
        return false;
    }

    ko::BlockTimingSparkline line;
};

TEST_F (DiagnosticsSparklineTest, BlocksAtAndBeyondTheTopAndAtZeroDrawAtTheEdges)
{
    line.budgetMs = 5.33f;
    // One sample falls on about one column. The first half is 0 ms and the second 8 ms, so columns
    // 60 and 200 lie well inside the two halves, away from the step between them.
    line.numSamples = 256;
    for (int i = 0; i < 256; ++i)
        line.samples[(size_t) i] = i < 128 ? 0.0f : 8.0f;

    const auto image = render();
    const auto bottom = traceRows (image, 60);
    const auto top = traceRows (image, 200);
    ASSERT_FALSE (bottom.isEmpty());
    ASSERT_FALSE (top.isEmpty());
    // The plot area runs from y = 1 to y = 61, with larger times further up. The two rows of
    // tolerance allow for the width of the line.
    EXPECT_GE (bottom.getFirst(), 59) << "0 ms lies on the bottom edge";
    EXPECT_LE (top.getLast(), 2) << "1.5 budgets and above lie on the top edge";
}

TEST_F (DiagnosticsSparklineTest, NothingButTheFrameWithoutSamplesOrBudget)
{
    const juce::Colour background (ko::BlockTimingSparkline::backgroundColour);
    // The top stands for 1.5 budgets, so one budget lies at two thirds of the height: 60 * 2 / 3 =
    // 40, and 61 - 40 = 21.
    const auto deadlineY = 61 - 60 * 2 / 3; // y (budget) with the top at 1.5 budgets

    line.budgetMs = 5.33f;
    line.numSamples = 0;
    auto image = render();
    EXPECT_EQ (image.getPixelAt (100, deadlineY), background);

    // A trace needs two points to join. With a single sample the scale is known, but there is no
    // line to draw.
    line.numSamples = 1;
    line.samples[0] = 2.0f;
    image = render();
    EXPECT_NE (image.getPixelAt (100, deadlineY), background) << "one sample: the budget lines only";
    EXPECT_FALSE (anyTrace (image));

    // Heights are relative to the budget, so without one there is no scale, and even 256 samples
    // draw nothing.
    line.budgetMs = 0.0f;
    line.numSamples = 256;
    image = render();
    EXPECT_EQ (image.getPixelAt (100, deadlineY), background);
    EXPECT_FALSE (anyTrace (image));
}
} // namespace
