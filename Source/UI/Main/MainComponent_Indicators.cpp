/*
 * Keeps the toolbar's CPU, dropout, mode, session and A/B indicators in step with the engine. The
 * timer tick first refreshes the timing switches, then, unless the interface is hidden or busy,
 * turns the rack's recorded block times into smoothed percentages and compares the driver's xrun
 * counter with the last value seen. Dropout totals, the burst window and the alert flag live in
 * the component between ticks, and resetDropCounter clears them together. Change messages take a
 * second route, where the broadcaster's address decides what is refreshed.
 */
#include "UI/Main/MainComponent.h"

#include "Engine/AudioEngine.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/SettingsWindow.h"

#include <cmath>

namespace ko
{
namespace
{
// Both spans are counted in blocks, so their length in time follows the buffer: at 512 samples and
// 48 kHz the average covers about two seconds.
constexpr int averageBlocks = 187; // about a second at 256 samples and 48 kHz
constexpr int peakBlocks = 47;     // about a quarter second
// Shorter than the 250 ms timer period, so a held peak normally starts to decay on the tick after
// the one that set it.
constexpr juce::uint32 peakHoldMs = 200;
constexpr juce::uint32 dropFlashMs = 2500;

int roundHalfAway (float value) noexcept
{
    return (int) std::round (value);
}
} // namespace

//==============================================================================
void MainComponent::timerCallback()
{
    // Runs before the early return below, because the timing switches must also be updated while
    // the window is hidden or in use.
    updateTimingFlags();
    settingsButton.setToggleState (SettingsWindow::isOpen(), juce::dontSendNotification);

    // Skipping a tick loses no dropouts while the same device runs: the driver's counter goes on
    // rising, and the next refresh adds the whole difference.
    if (! isShowingForPolling (*this) || UIActivityTracker::isRecent() || isDragAndDropActive())
        return;

    updateCpuDisplay();
    refreshDropIndicator();
}

void MainComponent::updateTimingFlags()
{
    // The strips, slots and the diagnostics page stamp every tick they poll while on
    // screen (the page while it exists); once the stamps age, the chains stop timing
    // their plugins and the rack its channels for them.
    rack.updateTimingSwitches (juce::Time::getMillisecondCounter());
}

MainComponent::CpuFigures MainComponent::readCpuFigures (const RackEngine& rack)
{
    const auto rate = rack.sampleRate.load();
    const auto block = rack.blockSize.load();

    // Without a valid rate and block size there is no budget to divide by; the zero figures make
    // updateCpuDisplay clear its display.
    if (rate <= 0.0 || block < 1)
        return {};

    // The time one block may take: 256 samples at 48 kHz give about 5.33 ms.
    const auto budgetMs = (double) block / rate * 1000.0;

    if (budgetMs <= 0.0)
        return {};

    // Read once, so the whole walk back starts from the same position even if the index moves on
    // meanwhile.
    const auto write = rack.ringIndex.load();
    double sumMs = 0.0, peakMs = 0.0;
    int counted = 0;

    for (int back = 1; back <= averageBlocks; ++back)
    {
        // The walk goes from the newest slot to the oldest. Unsigned arithmetic wraps below zero
        // instead of giving a negative index.
        const auto index = (write - (std::uint32_t) back) % (std::uint32_t) RackTimingStats::ringSize;
        const auto ticks = rack.blockTicks[index].load (std::memory_order_relaxed);

        // A slot holding zero has no time in it; counting it would pull the average down.
        if (ticks == 0)
            continue;

        const auto ms = (double) ticks / 1.0e6; // nanoseconds

        sumMs += ms;
        ++counted;

        // Only the newest 47 slots compete for the peak, so an older spike still weighs on the
        // average but no longer on the peak.
        if (back <= peakBlocks)
            peakMs = std::max (peakMs, ms);
    }

    CpuFigures figures;
    // The mean block time as a share of the budget: a mean of 1.6 ms against 5.33 ms gives 30
    // percent.
    figures.average = counted > 0 ? (float) (sumMs / counted * 100.0 / budgetMs) : 0.0f;
    figures.peak = (float) (peakMs * 100.0 / budgetMs);
    return figures;
}

void MainComponent::updateCpuDisplay()
{
    const auto figures = readCpuFigures (rack);
    const auto now = juce::Time::getMillisecondCounter();

    if (figures.average <= 0.0f && figures.peak <= 0.0f)
    {
        cpuAvgDisplay = 0.0f;
        cpuPeakHold = 0.0f;
        cpuPeakHoldTime = 0;
    }
    else
    {
        // Each tick moves halfway to the new average: from 0 with a steady 40 the display goes 20,
        // 30, 35.
        cpuAvgDisplay = 0.5f * cpuAvgDisplay + 0.5f * figures.average;
    }

    if (figures.peak > cpuPeakHold)
    {
        cpuPeakHold = figures.peak;
        cpuPeakHoldTime = now;
    }
    else if (now - cpuPeakHoldTime > peakHoldMs)
    {
        // Past the hold time the peak loses 8 percent per tick, 100 to 92 to 84.64, until a higher
        // measured peak replaces it and restarts the hold.
        cpuPeakHold *= 0.92f;
    }

    cpuLabel.setText ("CPU " + juce::String (roundHalfAway (cpuAvgDisplay)) + " %  pk "
                          + juce::String (roundHalfAway (cpuPeakHold)) + " %",
                      juce::dontSendNotification);

    // The colour follows the unrounded values, so 79.6 is printed as 80 but still gets the middle
    // colour.
    const auto worst = std::max (cpuAvgDisplay, cpuPeakHold);
    cpuLabel.setColour (juce::Label::textColourId,
                        juce::Colour (worst >= 80.0f ? 0xff9adfff : worst >= 50.0f ? 0xff6bbeff : 0xff4a90d9));

    cpuBar.setLoad (cpuAvgDisplay, cpuPeakHold);
}

//==============================================================================
void MainComponent::refreshDropIndicator()
{
    const auto now = juce::Time::getMillisecondCounter();

    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
    {
        // A negative count means the device offers no figure; the stored base then stays as it is.
        const auto xruns = device->getXRunCount();

        // Every rise of the driver's counter is a dropout the audience heard, also in a
        // device's first seconds; a device that comes back counts from 0.
        if (xruns >= 0)
        {
            if (xruns > lastDriverXruns)
            {
                // The counter is cumulative, so only the rise counts: from 3 to 5 adds 2.
                const auto added = xruns - lastDriverXruns;
                dropoutsTotal += added;
                lastDropoutTime = now;
                juce::Logger::writeToLog ("[AUDIO] xrun detected (driver counter now " + juce::String (xruns)
                                          + ", accumulated " + juce::String (dropoutsTotal) + ")");

                // The window is fixed at its first dropout and does not slide. Rises of 2, 2 and 1
                // at 0, 4 and 9 seconds reach the alert count of 5, while a rise at 11 seconds
                // opens a new window. A start of 0 means no window is open.
                if (burstWindowStart != 0 && now - burstWindowStart <= (juce::uint32) burstWindowMs)
                {
                    burstCount += added;
                }
                else
                {
                    burstWindowStart = now;
                    burstCount = added;
                }

                // Never over the welcome panel or a question the user has open (it would take
                // the keys meant for it): a later burst shows it once they are gone.
                if (burstCount >= burstAlertCount && ! dropoutAlertShown && welcomePanel == nullptr
                    && juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0)
                {
                    // Stays set until resetDropCounter, so later bursts only raise the count.
                    dropoutAlertShown = true;
                    showDropoutsAlert();
                }
            }

            // A counter that went down (a new device) is the new base.
            lastDriverXruns = xruns;
        }
    }
    else
    {
        // With no device the base returns to 0, so the next device's first xruns are counted in
        // full.
        lastDriverXruns = 0;
    }

    if (dropoutsTotal <= 0)
    {
        dropsLabel.setText ("DROPS 0", juce::dontSendNotification);
        dropsLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xff20202c));
        dropsLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
        dropsLabel.setTooltip (
            driverWording (juce::translate ("No audio dropouts since launch. Reported by the <driver> driver.")));
        return;
    }

    dropsLabel.setText ("DROPS " + juce::String (dropoutsTotal), juce::dontSendNotification);
    // Bright red for 2.5 seconds after the latest dropout, then dark red until the counter is
    // reset.
    dropsLabel.setColour (juce::Label::backgroundColourId,
                          now - lastDropoutTime < dropFlashMs ? juce::Colours::red : juce::Colour (0xff5a1010));
    dropsLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    dropsLabel.setTooltip (driverWording (juce::translate (
        "Audio dropouts (xruns) since launch.\nCaused by the buffer being too small for the current CPU load. Either "
        "raise the <driver> buffer or reduce the per-channel plugin load.\nClick to reset the counter.")));
}

void MainComponent::resetDropCounter()
{
    // The base becomes the driver's present count, not 0; otherwise the refresh below would add
    // all the old xruns again. A negative count is stored as 0.
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        lastDriverXruns = std::max (device->getXRunCount(), 0);

    dropoutsTotal = 0;
    lastDropoutTime = 0;
    burstWindowStart = 0;
    burstCount = 0;
    // Allows the alert to appear again for the next burst.
    dropoutAlertShown = false;
    refreshDropIndicator();
}

void MainComponent::showDropoutsAlert()
{
    juce::String message;
    message << juce::translate ("Corradine Stagebay detected several audio dropouts in a short window - your current "
                                "<driver> buffer may be too small for the active plugin load.")
            << "\n\n" << juce::translate ("Recommendations:")
            << "\n  - " << juce::translate ("Raise the <driver> buffer size (Settings -> Audio).")
            << "\n  - " << juce::translate ("Identify the heaviest plugin in Settings -> Diagnostics (per-channel CPU%) "
                                            "and replace or remove it.")
            << "\n  - " << juce::translate ("Close other audio applications.")
            << "\n\n" << juce::translate ("This notice will not repeat until you reset the DROPS counter.");

    // The driver's name is filled in after translation, so the lookup texts keep their
    // placeholder. Nothing depends on the answer, hence the empty callback.
    showAlert (juce::MessageBoxOptions()
                   .withIconType (juce::MessageBoxIconType::WarningIcon)
                   .withTitle (juce::translate ("Audio dropouts detected"))
                   .withMessage (driverWording (message))
                   .withButton (juce::translate ("OK")),
               [] (int) {});
}

//==============================================================================
void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &engine.performanceMode)
    {
        refreshLiveBadge();
        applyLockableControlState();
    }
    else if (source == &engine.deviceManager)
    {
        // Another device can have other channels, so every strip refills its routing lists.
        for (int i = 0; i < rackView.getNumStrips(); ++i)
            rackView.getStrip (i)->populateRoutingCombos();
    }
    else
    {
        // Any other broadcaster is treated as a session change: the label and the strips are both
        // brought up to date.
        refreshSessionLabel();
        rebuildRackUI();
    }
}

void MainComponent::refreshLiveBadge()
{
    const bool live = engine.performanceMode.isLive();

    liveBadge.setButtonText (live ? " LIVE " : " CONFIG ");
    liveBadge.setColour (juce::TextButton::buttonColourId, live ? juce::Colours::darkred : juce::Colours::darkgreen);
    liveBadge.setTooltip (live ? juce::translate ("Live Mode is active - configuration changes are locked. Click to "
                                                  "switch back to Config Mode.")
                               : juce::translate ("Config Mode: everything is editable. Click to switch to Live Mode."));

    // The first refresh reveals the badge and lays the toolbar out again; later ones skip the
    // layout.
    if (! liveBadge.isVisible())
    {
        liveBadge.setVisible (true);
        resized();
    }
}

// The three buttons stay enabled in both modes; only the removal tooltip depends on Live Mode.
void MainComponent::applyLockableControlState()
{
    auto& view = rackView;
    view.addMonoButton.setEnabled (true);
    view.addStereoButton.setEnabled (true);
    view.removeLastButton.setEnabled (true);
    view.addMonoButton.setTooltip (juce::translate ("Add a mono rack channel"));
    view.addStereoButton.setTooltip (juce::translate ("Add a stereo rack channel"));
    view.removeLastButton.setTooltip (engine.performanceMode.isLive()
                                          ? juce::translate ("Remove the last channel (only if it has no latency plugins)")
                                          : juce::translate ("Remove the last channel"));
}

void MainComponent::refreshSessionLabel()
{
    auto& session = engine.sessionManager;
    // A session without a file is shown as untitled, and unsaved changes add a star, as in "|
    // Untitled *".
    const auto name = session.currentFile != juce::File() ? session.getSessionName() : juce::translate ("Untitled");
    sessionLabel.setText ("| " + name + (session.dirty ? " *" : ""), juce::dontSendNotification);
}

void MainComponent::refreshAbPathButton()
{
    // Path 1 is B; any other value is shown as A.
    const bool pathB = rack.activeRoutingPath == 1;

    abPathButton.setButtonText (pathB ? "B" : "A");
    abPathButton.setColour (juce::TextButton::buttonColourId, juce::Colour (pathB ? 0xffd08a2a : 0xff3a3a4a));
    abPathButton.setColour (juce::TextButton::textColourOffId, pathB ? juce::Colours::black : juce::Colours::white);
    abPathButton.setTooltip (juce::translate (
        "A/B routing: switches the INPUT and OUTPUT channel of every channel at once. It only changes the in/out "
        "numbers - your plugins, their settings and the latency are untouched. The host always starts on A; B begins "
        "as a copy of A the first time you press it, and keeps whatever you change in it."));
}

void MainComponent::rebuildRackUI()
{
    rackView.rebuildRackUI();
}
} // namespace ko
