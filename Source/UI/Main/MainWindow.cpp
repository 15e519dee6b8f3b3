#include "UI/Main/MainWindow.h"

#include "Platform/SidewaysWheel.h"
#include "Platform/WindowState.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/UIState.h"

#include <cstdlib>

namespace ko
{
namespace
{
constexpr int maximumSize = 16384;
} // namespace

/** After a full-screen toggle: JUCE takes the size it asked for at once, and every size the
    window system reports later is read back from the server when the report is handled; a
    report handled while the window manager has not yet applied the request gives the old
    size, and the content is laid out for a window that no longer has it. So this watches the
    window system's bounds until they have stayed put a while, then gives the window those
    bounds if it believes otherwise. */
class MainWindow::SizeFollower : private juce::Timer
{
public:
    explicit SizeFollower (MainWindow& windowToFollow)
        : window (windowToFollow)
    {
    }
    ~SizeFollower() override { stopTimer(); }

    void start()
    {
        startedMs = steadySinceMs = juce::Time::getMillisecondCounter();
        last = {};
        startTimer (pollMs);
    }

private:
    static constexpr int pollMs = 40, steadyMs = 400, timeoutMs = 4000 + WindowFit::settleTimeoutMs;

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();
        auto* peer = window.getPeer();
        int x = 0, y = 0, w = 0, h = 0;

        if (peer == nullptr || ! platform::currentBounds (peer->getNativeHandle(), x, y, w, h))
        {
            stopTimer();
            return;
        }

        // A machine too busy for the bounds to hold still that long still gets the last ones.
        const bool timedOut = now - startedMs >= (juce::uint32) timeoutMs;

        // The window system counts physical pixels; the window's bounds are in the desktop's
        // units, which the interface scale (often below 1 on a laptop) makes larger.
        const auto actual = (juce::Desktop::getInstance().getDisplays().physicalToLogical (
                                 juce::Rectangle<float> ((float) x, (float) y, (float) w, (float) h))
                             / window.getDesktopScaleFactor())
                                .toNearestInt();

        // The first placing sets the bounds itself until the window manager is done with it.
        if (! timedOut && (actual != last || window.fit.isSettling()))
        {
            last = actual;
            steadySinceMs = now;
            return;
        }

        if (! timedOut && now - steadySinceMs < (juce::uint32) steadyMs)
            return;

        stopTimer();

        // Within a pixel is the same place: the two units do not convert exactly.
        if (! sameWithinAPixel (window.getBounds(), actual))
        {
            juce::Logger::writeToLog ("[Window] the window system has the main window at " + actual.toString()
                                      + ", not " + window.getBounds().toString() + ": laid out again");
            window.setBounds (actual);
        }
    }

    static bool sameWithinAPixel (juce::Rectangle<int> a, juce::Rectangle<int> b)
    {
        return std::abs (a.getX() - b.getX()) <= 1 && std::abs (a.getY() - b.getY()) <= 1
            && std::abs (a.getRight() - b.getRight()) <= 1 && std::abs (a.getBottom() - b.getBottom()) <= 1;
    }

    MainWindow& window;
    juce::Rectangle<int> last;
    juce::uint32 startedMs = 0, steadySinceMs = 0;
};

MainWindow::MainWindow (const juce::String& title, juce::ApplicationProperties* settingsToUse)
    : juce::DocumentWindow (title, juce::Colour (0xff1e1e2e), juce::DocumentWindow::allButtons),
      settings (settingsToUse),
      sizeFollower (std::make_unique<SizeFollower> (*this))
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setResizeLimits (MainComponent::minimumWidth, MainComponent::minimumHeight, maximumSize, maximumSize);
    // A block of eight strips and the panel scrolls sideways in a laptop's window: a sideways
    // wheel or swipe must reach the rack, and every other list of the host, as a wheel event.
    platform::startDeliveringSidewaysWheel();
}

MainWindow::~MainWindow()
{
    // Kept for people and tools; nothing reads it back: every start centres the window.
    if (settings != nullptr)
        if (auto* file = settings->getUserSettings())
        {
            file->setValue ("mainWindowBounds", getWindowStateAsString());
            file->saveIfNeeded();
        }

    sizeFollower.reset();

    if (isFullScreenNow())
        juce::Desktop::getInstance().setKioskModeComponent (nullptr);
}

void MainWindow::centreFitted (int width, int height)
{
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const auto area = primary != nullptr ? primary->userArea : juce::Rectangle<int> (width, height);
    const auto wanted = juce::Rectangle<int> (width, height).withCentre (area.getCentre());
    fit.place (wanted, { MainComponent::minimumWidth, MainComponent::minimumHeight });
}

bool MainWindow::isFullScreenNow() const
{
    return juce::Desktop::getInstance().getKioskModeComponent() == this;
}

void MainWindow::toggleFullScreen()
{
    // The user has taken the window elsewhere: a first placing still settling would pull it
    // back to the bounds it opened with. It is done once the window is back.
    fit.interrupt();

    if (isFullScreenNow())
    {
        leaveFullScreen();
        return;
    }

    windowedBounds = getBounds();

    // The window manager first, so the bounds it keeps to restore are the windowed ones;
    // kiosk mode then gives the window the display's area, which is also all it gets where
    // no window manager does it.
    if (auto* peer = getPeer())
        platform::requestFullScreen (peer->getNativeHandle(), true);

    juce::Desktop::getInstance().setKioskModeComponent (this, false);
    sizeFollower->start();
}

void MainWindow::leaveFullScreen()
{
    if (! isFullScreenNow())
        return;

    if (auto* peer = getPeer())
        platform::requestFullScreen (peer->getNativeHandle(), false);

    juce::Desktop::getInstance().setKioskModeComponent (nullptr);
    fit.resume();
    sizeFollower->start();
}

bool MainWindow::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        if (! isFullScreenNow())
            return false;

        leaveFullScreen();
        return true;
    }

    // On Linux JUCE's Command is Control, so Ctrl+Cmd+F is Ctrl+F here.
    if (key.getKeyCode() == 'F' && mods.isCtrlDown() && mods.isCommandDown())
    {
        toggleFullScreen();
        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::F11Key
        && ! (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown()))
    {
        toggleFullScreen();
        return true;
    }

    // A key that came to the window itself: nothing inside held the keyboard (the focused
    // child was deleted, or the window got the focus back alone). Keys travel up from the
    // focused component, never down, so the content takes the keyboard and this key with
    // it; a shortcut pressed just then is not lost.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); focused == nullptr || focused == this)
    {
        auto* content = getContentComponent();
        auto* peer = getPeer();

        if (content != nullptr && peer != nullptr && content->isShowing() && content->getWantsKeyboardFocus())
        {
            content->grabKeyboardFocus();

            if (content->hasKeyboardFocus (true))
                return peer->handleKeyPress (key);
        }
    }

    return juce::DocumentWindow::keyPressed (key);
}

void MainWindow::resized()
{
    UIActivityTracker::stamp();
    juce::DocumentWindow::resized();
}

void MainWindow::moved()
{
    UIActivityTracker::stamp();
    juce::DocumentWindow::moved();
}

void MainWindow::broughtToFront()
{
    keepEditorsAbove();
}

void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();

    if (isActiveWindow())
        keepEditorsAbove();
}

void MainWindow::focusGained (FocusChangeType)
{
    // Keys go to the focused component and up through its parents, never down: held by
    // the window itself they would never reach the content's shortcuts.
    if (auto* content = getContentComponent();
        content != nullptr && content->isShowing() && content->getWantsKeyboardFocus())
        content->grabKeyboardFocus();
}

void MainWindow::keepEditorsAbove()
{
    if (auto* main = dynamic_cast<MainComponent*> (getContentComponent()))
        main->pluginWindows.orderAllAboveHost();
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace ko
