/*
 * Builds and drives a scrolling page that shows audio-engine timing figures and lets the user
 * measure and tune a running rack. The constructor copies the rack's current tuning into the
 * controls, fills the figures once and starts a 250 ms timer. Handlers of the signal and tuning
 * controls write straight to the rack's atomic flags, its worker pool or its background tamer,
 * while the timer ends a due benchmark, stamps the rack and rebuilds the labels. The 60 s
 * benchmark and the A/B run exclude each other: each start handler checks that the other is idle.
 * The layout is computed from the text the labels hold, so it must run again whenever a list or
 * report changes its line count.
 */
#include "UI/Settings/DiagnosticsTab.h"

#include "Foundation/DiagnosticsPaths.h"
#include "Platform/DesktopOpen.h"
#include "Rack/RackEngine.h"
#include "Tuning/BackgroundTamer.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "UI/Main/UIState.h"

#include <algorithm>
#include <climits>

namespace ko
{
namespace
{
void styleHeading (juce::Label& label)
{
    label.setFont (juce::Font (17.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, juce::Colour (DiagnosticsTab::headingColour));
}

void styleBody (juce::Label& label)
{
    label.setFont (juce::Font (15.0f, juce::Font::plain));
    label.setColour (juce::Label::textColourId, juce::Colour (DiagnosticsTab::bodyColour));
}

// Replaces the font and leaves the colour alone. It has to run after styleBody, which sets a font
// too and would undo it.
void styleMonospaced (juce::Label& label)
{
    label.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
}

juce::String applicationVersion()
{
    // There is no application object when the page is created outside a running JUCE application,
    // for instance from a console program; the version then reads "?".
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();

    return "?";
}
} // namespace

DiagnosticsTab::DiagnosticsTab (juce::AudioDeviceManager& manager, RackEngine& rackEngine)
    : deviceManager (manager),
      rack (rackEngine)
{
    // The click handler looks this function up when it runs, so a replacement assigned after
    // construction takes effect.
    revealFolder = [] (const juce::File& folder) { return platform::revealFolder (folder); };

    addAndMakeVisible (viewport);
    // The false keeps ownership here: content is a member, so the viewport must not delete it.
    viewport.setViewedComponent (&content, false);

    buildLabels();
    buildButtons();
    buildTuningControls();
    abRunner = std::make_unique<AbBenchRunner> (deviceManager, rack);
    buildAbControls();

    // Runs once every control exists, so the page opens with figures instead of staying blank
    // until the first tick 250 ms later.
    refresh();
    startTimer (250);
}

DiagnosticsTab::~DiagnosticsTab()
{
    // A run in progress puts the tuning it found back before anything else goes.
    abRunner.reset();
    stopTimer();

    // Closing the settings window must never leave a test tone playing or a measurement
    // counting: a new page starts with these controls off, and so does the rack.
    rack.histogramEnabled.store (false, std::memory_order_release);
    // 0 is what the combo box's "Off (live input)" entry stores: its id 1 minus 1.
    rack.testSignal.store (0, std::memory_order_release);
    rack.discontinuityDetect.store (false, std::memory_order_release);
}

void DiagnosticsTab::buildLabels()
{
    for (auto* heading :
         { &title, &channelHeading, &workersHeading, &timingHeading, &topPluginsHeading, &foreignHeading })
        styleHeading (*heading);

    // This pass comes before the single overrides below. It sets both font and colour, so running
    // it later would wipe out the monospaced font of foreignList and the grey of bottomNote and
    // buildLine.
    for (auto* body : { &deviceLine, &audioThreadLine, &xrunLine, &buildLine, &channelList, &headroomLabel,
                        &workersList, &timingText, &topPluginsList, &foreignList, &bottomNote, &overDeadlineLine,
                        &benchmarkStatus, &testSignalCaption, &workerCapCaption, &abChangeCaption, &abStatus })
        styleBody (*body);

    styleHeading (tuningHeading);
    styleHeading (abHeading);

    // These labels hold text of several lines, or a box taller than their text. Label centres its
    // text vertically by default, which would make short text float in the middle of the box.
    for (auto* topLeft : { &channelList, &headroomLabel, &workersList, &timingText, &topPluginsList, &foreignList,
                           &bottomNote, &abReport })
        topLeft->setJustificationType (juce::Justification::topLeft);

    styleMonospaced (foreignList);
    styleMonospaced (abReport);
    // abReport is not in the body list above, so it gets the body colour here.
    abReport.setColour (juce::Label::textColourId, juce::Colour (bodyColour));
    bottomNote.setColour (juce::Label::textColourId, juce::Colour (0xFF808080));
    bottomNote.setMinimumHorizontalScale (1.0f); // wrap the long note instead of squeezing it

    title.setText (TRANS ("Audio engine diagnostics"), juce::dontSendNotification);
    channelHeading.setText (TRANS ("Channels"), juce::dontSendNotification);
    workersHeading.setText (TRANS ("Workers"), juce::dontSendNotification);
    timingHeading.setText (TRANS ("Process timing (last ~5 s)"), juce::dontSendNotification);
    topPluginsHeading.setText (TRANS ("Top plugins (most CPU)"), juce::dontSendNotification);
    foreignHeading.setText (TRANS ("Foreign CPU (top - who's stealing cycles)"), juce::dontSendNotification);
    bottomNote.setText (TRANS ("Numbers above 100 % indicate the channel / slot is missing its block deadline - that's "
                               "the cause of audio dropouts. Check the worst-performing slot and consider raising the "
                               "buffer or swapping the plugin."),
                        juce::dontSendNotification);

    sparkline.setTooltip (
        TRANS ("Each pixel = one audio block (most recent on the right). Yellow line = 80% of deadline, "
               "orange line = 100% (xrun). Anything touching orange means the host is at the limit."));
    headroomLabel.setTooltip (TRANS (
        "Warns in soundcheck when a channel's chain is nearing its per-block budget - the single-core bottleneck "
        "that clicks in the show. Lighten that chain (bypass a plugin, lower oversampling, or use a per-song "
        "snapshot with lighter settings), raise the buffer, or split the channel."));

    tamerToggle.setButtonText ("Tame background CPU hogs (opt-in)");
    tamerToggle.setTooltip (TRANS (
        "OPT-IN: while on, foreign processes burning CPU (not system-critical, not the audio stack, only your own "
        "user's) get the lowest scheduling priority (nice 19) so the audio threads always win the core. Fully "
        "reversible - restored when you turn it off or close the app. Re-scans so a hog launched later is caught."));
    // The tamer belongs to the rack and the destructor does not stop it, so a new page may find it
    // already running. Setting the state without a notification keeps onClick from starting or
    // stopping it here.
    tamerToggle.setToggleState (rack.backgroundTamer != nullptr && rack.backgroundTamer->isRunning(),
                                juce::dontSendNotification);
    tamerToggle.onClick = [this] { onTamerToggled(); };

    // __DATE__ is the day this source file was last compiled, so an incremental build that leaves
    // this file alone keeps the older date.
    buildLine.setText (TRANS ("Build: ") + applicationVersion() + "  (compiled " + __DATE__ + ")",
                       juce::dontSendNotification);
    buildLine.setColour (juce::Label::textColourId, juce::Colour (0xFF808080));

    // Only the labels of the figures are added here; the captions and headings of the measuring
    // and tuning controls are added by their own build methods.
    for (auto* label :
         { &title, &deviceLine, &audioThreadLine, &xrunLine, &overDeadlineLine, &buildLine, &timingHeading, &timingText,
           &topPluginsHeading, &topPluginsList, &channelHeading, &channelList, &headroomLabel, &workersHeading,
           &workersList, &foreignHeading, &foreignList, &benchmarkStatus, &bottomNote })
        content.addAndMakeVisible (label);

    content.addAndMakeVisible (sparkline);
    content.addAndMakeVisible (tamerToggle);
}

void DiagnosticsTab::buildButtons()
{
    // Takes the Button base class and moves the handler into onClick; the toggles and combo boxes
    // need an initial state as well and are set up one by one.
    const auto setUp
        = [this] (juce::Button& button, const char* text, const juce::String& tooltip, std::function<void()> onClick)
    {
        button.setButtonText (text);
        button.setTooltip (tooltip);
        button.onClick = std::move (onClick);
        content.addAndMakeVisible (button);
    };

    setUp (openLogFolderButton, "Open log folder",
           TRANS ("Open the folder where log.txt and crash dumps live (on your Desktop)."),
           [this] { onOpenLogFolderClicked(); });
    setUp (resetXrunsButton, "Reset xrun counter",
           TRANS ("Reset the displayed xrun count to zero. The driver's internal count keeps going up - we just "
                  "re-baseline."),
           [this] { onResetXrunsClicked(); });
    setUp (resetCpuPeaksButton, "Reset CPU peaks",
           TRANS ("Clear the per-plugin peak CPU readings so the next spike is the one you see."),
           [this] { onResetCpuPeaksClicked(); });
    setUp (exportReportButton, "Export report (CSV)",
           TRANS ("Append a CSV row with the CURRENT stats (timing percentiles, over-deadline blocks, xruns), tagged "
                  "with the build version, for comparing builds. Saved as benchmarks.csv in the log folder."),
           [this] { appendReportRow ("snapshot"); });
    setUp (benchmarkButton, "Benchmark 60s",
           TRANS ("Run a fixed 60-second window and append a full-window distribution (p50/p95/p99/max/jitter) to "
                  "benchmarks.csv. Load the SAME session + pick a test signal so two builds are comparable."),
           [this] { onBenchmarkClicked(); });

    testSignalCaption.setText (TRANS ("Test signal:"), juce::dontSendNotification);
    content.addAndMakeVisible (testSignalCaption);

    // Ids start at 1 because ComboBox uses 0 for "nothing selected". onTestSignalChanged subtracts
    // 1 to get the rack's value, so the order of the entries matters: a new signal needs the id
    // one above its rack value.
    testSignalCombo.addItem (TRANS ("Off (live input)"), 1);
    testSignalCombo.addItem (TRANS ("Pink noise"), 2);
    testSignalCombo.addItem ("Sine 1 kHz", 3);
    testSignalCombo.addItem (TRANS ("Impulses"), 4);
    // Shown as off without writing to the rack; this agrees with the 0 that the destructor of an
    // earlier page stored. The click detection toggle below starts off in the same way.
    testSignalCombo.setSelectedId (1, juce::dontSendNotification);
    testSignalCombo.setTooltip (TRANS ("Feed a deterministic signal into the rack so a benchmark is reproducible. "
                                       "WARNING: it plays through your outputs - lower your monitors. 'Off' uses your "
                                       "live input."));
    testSignalCombo.onChange = [this] { onTestSignalChanged(); };
    content.addAndMakeVisible (testSignalCombo);

    clickDetectToggle.setButtonText ("Click detect");
    clickDetectToggle.setToggleState (false, juce::dontSendNotification);
    clickDetectToggle.setTooltip (
        TRANS ("Count audio discontinuities (clicks) on the rack output. Best paired with the "
               "Sine test signal. Tiny CPU cost only while on."));
    clickDetectToggle.onClick = [this] { onClickDetectToggled(); };
    content.addAndMakeVisible (clickDetectToggle);
}

void DiagnosticsTab::buildTuningControls()
{
    tuningHeading.setText (TRANS ("Performance tuning"), juce::dontSendNotification);
    content.addAndMakeVisible (tuningHeading);

    lptToggle.setButtonText ("LPT scheduling");
    // Read from the rack rather than set to a default: the destructor leaves this setting alone,
    // so a choice made on an earlier page is still in force. The worker cap below is read back
    // from the pool for the same reason.
    lptToggle.setToggleState (rack.lptEnabled.load(), juce::dontSendNotification);
    lptToggle.setTooltip (
        TRANS ("Send heavy channels to fast cores first. Off = FIFO dispatch (also skips the per-block "
               "sort). Default ON."));
    lptToggle.onClick = [this] { onLptToggled(); };
    content.addAndMakeVisible (lptToggle);

    workerCapCaption.setText (TRANS ("Worker load cap:"), juce::dontSendNotification);
    content.addAndMakeVisible (workerCapCaption);
    // The ids are not the caps: id 1 is uncapped, id 2 is a cap of 1 and id 3 a cap of 2.
    // workerCapComboIdFromPool, workerCapColumn and onWorkerCapChanged each rely on this mapping
    // and must change together with it.
    workerCapCombo.addItem (TRANS ("Off (uncapped)"), 1);
    workerCapCombo.addItem ("1", 2);
    workerCapCombo.addItem ("2", 3);
    workerCapCombo.setSelectedId (workerCapComboIdFromPool(), juce::dontSendNotification);
    workerCapCombo.setTooltip (
        TRANS ("Cap on how many tasks the first two workers grab per block.\n\nThe default adapts to your CPU and is "
               "already the best value measured: OFF on a homogeneous CPU (all cores equal - capping only gets in the "
               "way of work-stealing), 1 on a hybrid P/E CPU (there the first two workers grab the heaviest tasks and "
               "saturate their cores, so capping spreads the load).\n\nOnly change it to A/B a specific machine."));
    workerCapCombo.onChange = [this] { onWorkerCapChanged(); };
    content.addAndMakeVisible (workerCapCombo);
}

void DiagnosticsTab::buildAbControls()
{
    abHeading.setText (TRANS ("A/B bench"), juce::dontSendNotification);
    abChangeCaption.setText (TRANS ("Change:"), juce::dontSendNotification);
    content.addAndMakeVisible (abHeading);
    content.addAndMakeVisible (abChangeCaption);

    const char* const knobs[]
        = { "Spin -> 0",  "Spin -> 500",     "Spin -> 2000",          "Early cap -> Off",    "Early cap -> 1",
            "LPT -> Off", "Join spin -> On", "Sticky dispatch -> On", "Wake-selective -> On" };
    // The position in the list is the knob number: entry i gets id i + 1, which onAbStartClicked
    // passes on as options.knob. Reordering the texts would run a different change from the one
    // shown, and a new entry must also raise the 9 here and in the jlimit there.
    for (int i = 0; i < 9; ++i)
        abChangeCombo.addItem (knobs[i], i + 1);
    abChangeCombo.setSelectedId (1, juce::dontSendNotification);
    abChangeCombo.setTooltip (
        TRANS ("B = the current settings with this ONE change. A = the current settings as they "
               "are. Phases alternate A/B so slow drift (thermals, background apps) cancels out."));

    // Here the id is the value itself, and likewise for the seconds below, so the start handler
    // uses the selected ids without a lookup.
    for (int pairs = 2; pairs <= 6; ++pairs)
        abPairsCombo.addItem (juce::String (pairs) + " x A/B", pairs);
    abPairsCombo.setSelectedId (3, juce::dontSendNotification);
    abPairsCombo.setTooltip (TRANS ("How many A+B pairs to run. More pairs = a better noise estimate, a longer run."));

    for (const int seconds : { 15, 30, 60 })
        abSecondsCombo.addItem (juce::String (seconds) + " s", seconds);
    // With the defaults of 3 pairs and 30 s, and the 3 s settle the tooltip names, a run takes 3 x
    // 2 x (30 + 3) = 198 s.
    abSecondsCombo.setSelectedId (30, juce::dontSendNotification);
    abSecondsCombo.setTooltip (TRANS ("Seconds measured per phase (each phase starts with a 3 s settle)."));

    abRunButton.setButtonText (TRANS ("Run A/B"));
    abRunButton.setTooltip (
        TRANS ("Automated A/B: keep the SAME session, signal and buffer for the whole run - the load "
               "must be identical so the only difference is the knob. The verdict calls a metric "
               "better/worse only when the change exceeds the run-to-run noise."));
    abRunButton.onClick = [this] { onAbStartClicked(); };

    // The casts give the braced list a single element type; pointers to ComboBox and TextButton
    // mixed together would not compile in this loop.
    for (juce::Component* c : { (juce::Component*) &abChangeCombo, (juce::Component*) &abPairsCombo,
                                (juce::Component*) &abSecondsCombo, (juce::Component*) &abRunButton })
        content.addAndMakeVisible (c);

    // styleBody supplies the colour but also a proportional font, so the monospaced font has to
    // follow it.
    styleBody (abReport);
    styleMonospaced (abReport);
    abReport.setJustificationType (juce::Justification::topLeft);
    content.addAndMakeVisible (abStatus);
    content.addAndMakeVisible (abReport);
}

// Turns the pool's cap into a combo box id, taking the first worker's cap to stand for the
// setting. INT_MAX, 0 or less gives id 1, a cap of 1 gives id 2, and a larger cap gives id 3.
int DiagnosticsTab::workerCapComboIdFromPool() const
{
    auto* pool = rack.workerPool.get();

    // Without a pool, or with a pool that has no workers, there is no worker 0 to ask, so the box
    // shows "Off".
    if (pool == nullptr || pool->getNumWorkers() < 1)
        return 1;

    auto cap = pool->getWorkerTaskCap (0);

    // INT_MAX is what onWorkerCapChanged writes for "uncapped"; folding it to 0 keeps it from
    // counting as a large cap below.
    if (cap == INT_MAX)
        cap = 0;

    if (cap == 1)
        return 2;

    return cap > 0 ? 3 : 1;
}

// Reads the choice shown in the combo box, not the pool. The default branch covers id 2.
juce::String DiagnosticsTab::workerCapColumn() const
{
    switch (workerCapCombo.getSelectedId())
    {
        case 1:
            return "off";
        case 3:
            return "2";
        default:
            return "1";
    }
}

//==============================================================================
void DiagnosticsTab::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void DiagnosticsTab::timerCallback()
{
    // Checked before the early returns below, so recent UI activity cannot postpone the end of the
    // window. The unsigned subtraction stays right when the counter wraps: a start at 4294967000
    // and a reading of 59800 give 296 + 59800 = 60096 ms, which is past 60000. The window can
    // overrun by about one timer interval.
    if (benchmarkRunning && millisecondClock() - benchmarkStartMs >= benchmarkDurationMs)
        finishBenchmarkRun();

    const auto now = millisecondClock();

    // Recent activity skips the rest of the tick, the stamps as well as the labels.
    if (UIActivityTracker::isRecent (now))
        return;

    // While this page exists the chains time their slots and the rack records each
    // channel's placement and phases (and the pool its busy times): the main window's
    // timer turns these stamps into the rack's switches.
    rack.stripPollStampMs.store ((int) now, std::memory_order_relaxed);
    rack.stampDetailTiming (now);

    // A hidden page has already stamped the rack at this point; only the cost of rebuilding labels
    // nobody can see is saved.
    if (! isShowing())
        return;

    refresh();
}

//==============================================================================
void DiagnosticsTab::onTamerToggled()
{
    // Without a tamer the click changes nothing but the toggle's own look.
    if (auto* tamer = rack.backgroundTamer)
    {
        // JUCE flips a toggle button before it calls onClick, so this is the new state. The other
        // toggle handlers rely on the same order.
        if (tamerToggle.getToggleState())
            tamer->start (8.0f, 5);
        else
            tamer->stop();
    }
}

void DiagnosticsTab::onOpenLogFolderClicked()
{
    const auto folder = DiagnosticsPaths::getLogDirectory();

    // The function is a public member and may have been emptied; calling an empty std::function
    // would throw.
    if (revealFolder)
        revealFolder (folder);
}

void DiagnosticsTab::onResetXrunsClicked()
{
    // Only the page's baseline moves; the device's own count is untouched. A device that cannot
    // report xruns returns -1, stored here as 0, which keeps it distinct from the -1 that
    // xrunBaseline starts with. With no device open the old baseline stays.
    if (auto* device = openDevice())
        xrunBaseline = std::max (0, device->getXRunCount());

    // Shows the result at once instead of on a later tick.
    refresh();
}

void DiagnosticsTab::onResetCpuPeaksClicked()
{
    // Entries may be null, or have no graph, and are skipped.
    for (auto* channel : rack.channels)
        if (channel != nullptr && channel->graph != nullptr)
            channel->graph->resetCpuPeaks();

    refresh();
}

void DiagnosticsTab::onTestSignalChanged()
{
    // Ids 1 to 4 become 0 to 3, so "Sine 1 kHz" with id 3 stores 2.
    rack.testSignal.store (testSignalCombo.getSelectedId() - 1, std::memory_order_release);
}

void DiagnosticsTab::onClickDetectToggled()
{
    rack.discontinuityDetect.store (clickDetectToggle.getToggleState(), std::memory_order_release);
}

void DiagnosticsTab::onLptToggled()
{
    // Relaxed order is enough because no other data is published together with this flag.
    rack.lptEnabled.store (lptToggle.getToggleState(), std::memory_order_relaxed);
}

void DiagnosticsTab::onWorkerCapChanged()
{
    auto* pool = rack.workerPool.get();

    // With no pool the choice stays visible in the box but is applied to nothing.
    if (pool == nullptr)
        return;

    const auto id = workerCapCombo.getSelectedId();
    // Id 1 ends up as INT_MAX, the value workerCapComboIdFromPool reads back as "Off".
    pool->setEarlyTaskCap (id == 2 ? 1 : id == 3 ? 2 : INT_MAX);
}

//==============================================================================
void DiagnosticsTab::onBenchmarkClicked()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The A/B run owns the rack's benchmark figures while it lasts.
    if (abRunner != nullptr && abRunner->isRunning())
        return;

    // The same button starts and stops: a second click ends the window early and still appends its
    // row.
    if (benchmarkRunning)
    {
        finishBenchmarkRun();
        return;
    }

    // The driver's count keeps running across windows, so its value at the start is kept. A count
    // of -1, meaning no xrun reporting, is stored as 0.
    if (auto* device = openDevice())
        xrunsAtBenchmarkStart = std::max (0, device->getXRunCount());

    // Cleared before recording is switched on. The other way round, the clear could throw away the
    // first blocks of the new window.
    rack.clearBenchmarkWindow();
    rack.histogramEnabled.store (true, std::memory_order_release);

    benchmarkRunning = true;
    benchmarkStartMs = millisecondClock();
    benchmarkButton.setButtonText (TRANS ("Stop benchmark"));
    benchmarkStatus.setText (TRANS ("Benchmark running..."), juce::dontSendNotification);
    // The label was written directly, so its cache has to follow. setIfChanged compares against
    // the cache alone and would otherwise drop a later text that equals the stale entry.
    cachedBenchmarkStatus = benchmarkStatus.getText();
}

juce::uint32 DiagnosticsTab::benchmarkSecondsLeft() const
{
    if (! benchmarkRunning)
        return 0;

    const auto elapsed = millisecondClock() - benchmarkStartMs;
    // The comparison comes first because the unsigned subtraction would wrap to a huge number once
    // the window is over. Whole seconds are rounded down: 500 ms into a 60000 ms window leaves
    // 59500 / 1000 = 59.
    return elapsed >= benchmarkDurationMs ? 0 : (benchmarkDurationMs - elapsed) / 1000;
}

// Reached from the timer when the time is up and from the benchmark button when it is clicked
// during a window.
void DiagnosticsTab::finishBenchmarkRun()
{
    JUCE_ASSERT_MESSAGE_THREAD

    rack.histogramEnabled.store (false, std::memory_order_release);
    benchmarkRunning = false;
    benchmarkButton.setButtonText ("Benchmark 60s");
    // Comes after the recording flag is cleared, so blocks that see it off add nothing to the
    // window while the row is built.
    appendReportRow ("benchmark60s");
}

void DiagnosticsTab::onAbStartClicked()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (abRunner == nullptr)
        return;

    if (abRunner->isRunning())
    {
        abRunner->cancel(); // reaches onAbFinished, which gives the controls back
        return;
    }

    // onBenchmarkClicked makes the opposite check, though silently; here the user is told why
    // nothing starts.
    if (benchmarkRunning)
    {
        abStatus.setText (TRANS ("Stop the 60 s benchmark first."), juce::dontSendNotification);
        return;
    }

    AbBenchRunner::Options options;
    // The limits also cover a box with nothing selected: its id 0 becomes knob 1, 2 pairs or 10
    // seconds.
    options.knob = juce::jlimit (1, 9, abChangeCombo.getSelectedId());
    options.pairs = juce::jlimit (2, 6, abPairsCombo.getSelectedId());
    options.seconds = juce::jlimit (10, 120, abSecondsCombo.getSelectedId());

    // Both callbacks hold this pointer instead of a bare "this". It turns null when the page is
    // deleted, so a call that arrives later does nothing.
    juce::Component::SafePointer<DiagnosticsTab> safeThis (this);
    const auto refusal = abRunner->start (
        options,
        [safeThis] (const juce::String& text)
        {
            if (safeThis != nullptr)
                safeThis->abStatus.setText (text, juce::dontSendNotification);
        },
        [safeThis] (bool ok, const juce::String& text)
        {
            if (safeThis != nullptr)
                safeThis->onAbFinished (ok, text);
        });

    // A non-empty text means the run did not start. Nothing has been locked yet, so there is
    // nothing to undo.
    if (refusal.isNotEmpty())
    {
        abStatus.setText (refusal, juce::dontSendNotification);
        return;
    }

    // start() may already have ended the run (its first tick aborts on a lost device).
    if (! abRunner->isRunning())
        return;

    // The controls are locked only now that the run is known to be going. Had onAbFinished already
    // been called from within start(), locking them afterwards would leave them disabled with
    // nothing to enable them again.
    abReport.setText ({}, juce::dontSendNotification);
    for (auto* c : abLockedControls())
        c->setEnabled (false);
    abRunButton.setButtonText (TRANS ("Cancel A/B"));
    // The emptied report shrinks to one line, so everything below it moves up.
    resized();
}

// Locking and unlocking share this list, so they cover the same controls. The size in the header
// must match the entries: too few would leave null pointers that both loops dereference.
// abRunButton is left out because it serves as the cancel button during a run.
std::array<juce::Component*, 9> DiagnosticsTab::abLockedControls()
{
    return { &testSignalCombo, &clickDetectToggle, &benchmarkButton, &exportReportButton, &lptToggle,
             &workerCapCombo,  &abChangeCombo,     &abPairsCombo,    &abSecondsCombo };
}

// Serves success, failure and cancellation alike, so the controls are given back before the
// outcome is looked at. A run that failed writes only the status line and leaves the report label
// as it is.
void DiagnosticsTab::onAbFinished (bool ok, const juce::String& text)
{
    for (auto* c : abLockedControls())
        c->setEnabled (true);
    abRunButton.setButtonText (TRANS ("Run A/B"));

    if (ok)
    {
        abReport.setText (text, juce::dontSendNotification);
        // abRunner can be null here: unique_ptr::reset clears the pointer before it deletes the
        // runner, so a callback made while the destructor resets it finds no runner to ask.
        abStatus.setText (abRunner != nullptr && abRunner->wasCsvWritten()
                              ? TRANS ("A/B done - saved to bench_ab.csv")
                              : TRANS ("A/B done - bench_ab.csv could not be written"),
                          juce::dontSendNotification);
    }
    else
    {
        abStatus.setText (text, juce::dontSendNotification);
    }

    resized();
}

//==============================================================================
int DiagnosticsTab::layoutLines (const juce::Label& label) const
{
    const auto text = label.getText();
    // Counts line breaks, so a text with two of them needs 3 lines, or 54 pixels at the 18 per
    // line that resized() uses. Lines that wrap are not counted. An empty label still reserves one
    // line, which keeps its place in the column.
    return text.isEmpty() ? 1 : text.retainCharacters ("\n").length() + 1;
}

// Stacks everything in one column. Positions are fixed down to the channel list; from there on
// each block hangs off the bottom of the text above it.
void DiagnosticsTab::resized()
{
    viewport.setBounds (getLocalBounds());

    // The lower bound keeps row widths positive before the page has a real size. Rows start at 12
    // and content is W - 10 wide, so L leaves 12 pixels on the right too: at W = 600 a row spans
    // 12 to 578 in a content of 590.
    const auto W = std::max (viewport.getWidth(), 210);
    const auto L = W - 34;
    const auto row = [L] (juce::Component& c, int y, int h) { c.setBounds (12, y, L, h); };

    row (title, 12, 26);
    row (deviceLine, 42, 22);
    row (audioThreadLine, 64, 22);
    row (xrunLine, 86, 22);
    row (overDeadlineLine, 108, 22);
    row (buildLine, 130, 22);
    row (timingHeading, 160, 26);
    row (timingText, 188, 160);
    row (sparkline, 352, 60);
    row (topPluginsHeading, 420, 26);
    row (topPluginsList, 448, 90);
    row (channelHeading, 546, 26);

    // Four channel lines give hc = 72, which puts the headroom line at 648, the workers heading at
    // 678 and the workers list at 708.
    const auto hc = 18 * layoutLines (channelList);
    row (channelList, 574, hc);
    row (headroomLabel, hc + 576, 22);
    row (workersHeading, hc + 606, 26);

    const auto hw = 18 * layoutLines (workersList);
    row (workersList, hc + 636, hw);
    // Bottom edge of the workers list. Carrying on with three worker lines, hw = 54 and a = 762,
    // so the foreign list starts at 798.
    const auto a = hc + 636 + hw;
    row (foreignHeading, a + 8, 26);

    const auto hf = 18 * layoutLines (foreignList);
    row (foreignList, a + 36, hf);
    // Bottom edge of the foreign list: five lines make hf = 90 and e = 888. The controls from here
    // to the A/B report keep fixed distances from e, so they move together.
    const auto e = a + 36 + hf;

    row (tamerToggle, e + 2, 22);
    row (benchmarkStatus, e + 32, 22);
    testSignalCaption.setBounds (12, e + 62, 84, 22);
    testSignalCombo.setBounds (100, e + 60, 150, 22);
    clickDetectToggle.setBounds (258, e + 60, 130, 22);
    benchmarkButton.setBounds (12, e + 96, 160, 36);
    exportReportButton.setBounds (180, e + 96, 180, 36);
    row (tuningHeading, e + 140, 26);
    lptToggle.setBounds (12, e + 172, 200, 22);
    workerCapCaption.setBounds (12, e + 214, 112, 22);
    workerCapCombo.setBounds (128, e + 212, 130, 22);
    row (abHeading, e + 252, 26);
    abChangeCaption.setBounds (12, e + 286, 64, 22);
    abChangeCombo.setBounds (80, e + 284, 150, 22);
    abPairsCombo.setBounds (238, e + 284, 90, 22);
    abSecondsCombo.setBounds (336, e + 284, 76, 22);
    abRunButton.setBounds (420, e + 280, 120, 36);
    row (abStatus, e + 318, 22);

    const auto hr = 18 * layoutLines (abReport);
    row (abReport, e + 342, hr);
    // Bottom edge of the A/B report, from which the last buttons and the note are placed.
    const auto h = e + 342 + hr;

    openLogFolderButton.setBounds (12, h + 8, 180, 36);
    resetXrunsButton.setBounds (200, h + 8, 180, 36);
    resetCpuPeaksButton.setBounds (388, h + 8, 180, 36);
    row (bottomNote, h + 52, 72);

    // The note ends at h + 124, so h + 136 leaves a 12 pixel margin below it. Content taller than
    // the viewport makes the page scroll; shorter content is stretched to fill the view.
    content.setSize (W - 10, std::max (viewport.getHeight(), h + 136));
}
} // namespace ko
