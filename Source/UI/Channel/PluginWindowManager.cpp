#include "UI/Channel/PluginWindowManager.h"

#include "Foundation/SehGuard.h"
#include "Platform/WindowOrder.h"
#include "Platform/WindowState.h"
#include "Rack/ChannelGraph.h"
#include "Rack/RackChannel.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UIState.h"
#include "UI/Main/WindowFit.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace ko
{
namespace
{
void log (const juce::String& line)
{
    juce::Logger::writeToLog (line);
}

MainWindow* findMainWindow()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* main = dynamic_cast<MainWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return main;

    return nullptr;
}

/** A window whose build faulted inside plugin code, and its native peer: JUCE reaches a
    peer only through the desktop's list, which goes at shutdown while the window stays. */
struct AbandonedWindow
{
    PluginWindow* window = nullptr;
    juce::ComponentPeer* peer = nullptr;
};

/** Abandoned windows stay as the fault left them for the rest of the process: destroying
    one would run that editor's code again. The list is never destroyed either, so they
    stay reachable instead of lost. */
std::vector<AbandonedWindow>& abandonedWindows()
{
    static auto* const list = new std::vector<AbandonedWindow>();
    return *list;
}

juce::String describe (juce::Rectangle<int> r)
{
    return r.toString() + " (empty=" + (r.getWidth() < 1 || r.getHeight() < 1 ? "1" : "0") + ")";
}

bool isEmpty (juce::Rectangle<int> r)
{
    return r.getWidth() < 1 || r.getHeight() < 1;
}

/** Screen coordinates of the scaled UI into the unscaled plugin window's own. */
juce::Rectangle<int> toOwnSpace (juce::Rectangle<int> r, float s)
{
    return { juce::roundToInt ((float) r.getX() / s), juce::roundToInt ((float) r.getY() / s),
             juce::roundToInt ((float) r.getWidth() / s), juce::roundToInt ((float) r.getHeight() / s) };
}
} // namespace

//==============================================================================
/** Where a window goes as it is shown: the place it was given before it was first shown,
    and after that where it was when it was hidden. Bounds set while the window is hidden, or
    shown and not yet framed, land where they are meant to only once the window manager has
    framed it: JUCE moves the window by the frame it knows (none before the first framing),
    and a window manager places a window it frames by its frame's corner. So the window is
    put there before it is shown, and again whenever it is found elsewhere until it has
    stayed there for a while. */
class PluginWindow::Homecoming : private juce::Timer
{
public:
    explicit Homecoming (PluginWindow& w)
        : window (w)
    {
    }
    ~Homecoming() override { stopTimer(); }

    void hidden()
    {
        // Hidden again on its way back: home is still where it was before.
        if (! home || ! isTimerRunning())
            home = window.getPosition();

        stopTimer();
    }

    std::optional<juce::Point<int>> comingBackTo() const { return window.isVisible() ? std::nullopt : home; }

    void shown()
    {
        // Shown for the first time: where it was placed.
        if (! home)
            home = window.getPosition();

        goHome();
        startedMs = juce::Time::getMillisecondCounter();
        steadySinceMs = 0;
        startTimer (pollMs);
    }

private:
    void goHome()
    {
        if (window.getPosition() != *home)
            window.setTopLeftPosition (*home);
    }

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (! window.isShowing() || now - startedMs >= (juce::uint32) timeoutMs)
        {
            stopTimer();
            return;
        }

        if (! WindowFit::frameOf (window))
            return;

        // Home once the window system has it there too: until the window manager has framed
        // it again, the window stands at the frame's corner whatever JUCE last set.
        if (window.getPosition() != *home)
            goHome();

        if (window.getPosition() != *home || ! atHomeOnScreen())
        {
            steadySinceMs = 0;
        }
        else if (steadySinceMs == 0)
        {
            steadySinceMs = now;
        }
        else if (now - steadySinceMs >= (juce::uint32) steadyMs)
        {
            stopTimer();
        }
    }

    bool atHomeOnScreen() const
    {
        auto* peer = window.getPeer();
        int x = 0, y = 0, w = 0, h = 0;

        if (peer == nullptr || ! platform::currentBounds (peer->getNativeHandle(), x, y, w, h))
            return true;

        // The window is never scaled: its own units are the desktop's.
        const auto onScreen = juce::Desktop::getInstance().getDisplays().physicalToLogical (juce::Point<int> (x, y));
        return onScreen == *home;
    }

    static constexpr int pollMs = 20, steadyMs = 400, timeoutMs = 3000;

    PluginWindow& window;
    std::optional<juce::Point<int>> home;
    juce::uint32 startedMs = 0, steadySinceMs = 0;
};

//==============================================================================
PluginWindow::PluginWindow (const juce::String& name, juce::AudioProcessorGraph::Node::Ptr nodeToShow)
    : juce::DocumentWindow (name, juce::Colour (0xff1e1e2e), juce::DocumentWindow::closeButton, true),
      homecoming (std::make_unique<Homecoming> (*this)),
      node (std::move (nodeToShow))
{
    setUsingNativeTitleBar (true);
}

PluginWindow::~PluginWindow()
{
    stopTimer();
    homecoming.reset();

    // The editor is plugin code (its destructor, and the hierarchy callbacks while it is
    // taken out of the window). The window gives up owning it first, so that after a
    // fault anywhere below nothing of the window deletes or calls into it again: a
    // faulting editor is abandoned.
    if (auto* editor = getContentComponent())
        SehGuard::runProtected (
            [this, editor]
            {
                setContentNonOwned (editor, false);
                clearContentComponent();
                delete editor;
            },
            [] (const juce::String& fault)
            { log ("[Teardown] plugin editor faulted while closing (caught, host survives): " + fault); });

    // The rack tears its plugins down itself (under the guard, outside its locks) once
    // their windows are gone. Should this window still be the last owner, the plugin's
    // teardown runs here, guarded the same way.
    if (node != nullptr && node->getReferenceCount() == 1)
    {
        auto* processor = node->getProcessor();
        const auto name = processor != nullptr ? processor->getName() : juce::String ("Plugin");
        log ("[Teardown] editor window held the last reference to '" + name + "' - releasing it guarded");
        ChannelGraph::releaseRemovedNode (node,
                                          [&name] (const juce::String& fault)
                                          {
                                              log ("[Watchdog] destructor crashed for '" + name
                                                   + "' while its editor window closed: " + fault
                                                   + " - what is left of it stays in memory.");
                                          });
    }

    node = nullptr;
}

juce::AudioProcessorGraph::NodeID PluginWindow::getNodeID() const noexcept
{
    return node != nullptr ? node->nodeID : juce::AudioProcessorGraph::NodeID {};
}

void PluginWindow::visibilityChanged()
{
    // Before the window system hears of it, and before the editor (a listener) resizes to
    // its view: both then start from home.
    if (homecoming != nullptr)
    {
        if (isVisible())
            homecoming->shown();
        else
            homecoming->hidden();
    }

    juce::DocumentWindow::visibilityChanged();
}

juce::Rectangle<int> PluginWindow::getBoundsWhenShown() const
{
    const auto home = homecoming != nullptr ? homecoming->comingBackTo() : std::nullopt;
    return home ? getScreenBounds().withPosition (*home) : getScreenBounds();
}

void PluginWindow::closeButtonPressed()
{
    setVisible (false);
}

void PluginWindow::fitToEditor()
{
    auto* content = getContentComponent();

    if (content == nullptr)
        return;

    const auto border = getContentComponentBorder();
    setBounds (getX(), getY(), content->getWidth() + border.getLeftAndRight(),
               content->getHeight() + border.getTopAndBottom());
}

void PluginWindow::timerCallback()
{
    auto* content = getContentComponent();

    if (content == nullptr)
    {
        stopTimer();
        return;
    }

    const auto w = content->getWidth();
    const auto h = content->getHeight();
    const bool valid = w > 0 && h > 0;

    if (valid && w == lastWidth && h == lastHeight)
    {
        if (unchangedTicks++ > 0)
        {
            fitToEditor();
            stopTimer();
            return;
        }

        if (ticks++ > 58)
        {
            fitToEditor();
            stopTimer();
        }

        return;
    }

    lastWidth = w;
    lastHeight = h;
    unchangedTicks = 0;

    if (ticks++ <= 58)
        return;

    if (valid)
        fitToEditor();

    stopTimer();
}

std::unique_ptr<juce::AudioProcessorEditor> PluginWindow::createEditorFor (juce::AudioProcessor& processor,
                                                                           bool useGenericEditor)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    if (! useGenericEditor && processor.hasEditor())
    {
        // createEditorIfNeeded holds the processor's active-editor lock around the
        // plugin's createEditor and registers a non-null result as the active editor.
        // A hardware fault in there leaves that (recursive) lock held by this thread,
        // which only ever takes it again from this thread.
        juce::AudioProcessorEditor* created = nullptr;
        SehGuard::runProtected (
            [&processor, &created]
            {
                if (processor.getActiveEditor() == nullptr)
                    created = processor.createEditorIfNeeded();
            },
            [&processor] (const juce::String& fault)
            {
                log ("[Watchdog] Native editor for '" + processor.getName() + "' crashed: " + fault
                     + " - falling back to the generic editor.");
            });
        editor.reset (created);
    }

    if (editor == nullptr)
        editor = std::make_unique<juce::GenericAudioProcessorEditor> (processor);

    return editor;
}

//==============================================================================
/** Follows the panel kept clear of: sets aside the windows that would cover it whenever it
    is shown, moved or resized, and shows them again on the next turn of the message loop
    once it is hidden or deleted. A panel replaced by another at once (a picker opened for
    another slot) hands its windows over, so those over the new panel never flash up. */
class PluginWindowManager::Clearance : public juce::ComponentListener, private juce::AsyncUpdater, private juce::Timer
{
public:
    using WindowList = juce::Array<juce::Component::SafePointer<PluginWindow>>;

    Clearance (PluginWindowManager& ownerToUse, juce::Component& panelToUse, WindowList setAsideBefore)
        : owner (ownerToUse),
          panel (&panelToUse),
          host (panelToUse.getTopLevelComponent()),
          setAside (std::move (setAsideBefore))
    {
        panelToUse.addComponentListener (this);
        const auto before = setAside;
        setAsideWindowsOver();

        // What the last panel set aside and this one leaves free comes back.
        WindowList free;
        for (const auto& w : before)
            if (w != nullptr && ! coverOf (*w).intersects (panelToUse.getScreenBounds()))
                free.add (w);

        setAside.removeValuesIn (free);
        showWindows (free);
    }

    ~Clearance() override
    {
        stopTimer();
        cancelPendingUpdate();

        if (auto* p = panel.getComponent())
            p->removeComponentListener (this);

        showSetAsideWindows();
    }

    /** Hands the windows set aside over to the next panel's clearance; none is shown. */
    WindowList takeWindowsSetAside()
    {
        cancelPendingUpdate();
        auto result = std::move (setAside);
        setAside.clear();
        return result;
    }

    void componentMovedOrResized (juce::Component&, bool, bool) override { setAsideWindowsOver(); }

    void componentVisibilityChanged (juce::Component& c) override
    {
        if (c.isShowing())
            setAsideWindowsOver();
        else
            triggerAsyncUpdate();
    }

    void componentParentHierarchyChanged (juce::Component& c) override { componentVisibilityChanged (c); }

    void componentBeingDeleted (juce::Component& c) override
    {
        c.removeComponentListener (this);
        panel = nullptr;
        triggerAsyncUpdate();
    }

    juce::Array<PluginWindow*> windowsSetAside() const
    {
        juce::Array<PluginWindow*> result;

        for (const auto& w : setAside)
            if (w != nullptr && ! w->isVisible())
                result.add (w.getComponent());

        return result;
    }

private:
    /** The screen area the window covers once shown, title bar and borders included. A
        window never framed yet is taken to get a frame like the main window's. */
    juce::Rectangle<int> coverOf (const PluginWindow& window) const
    {
        const auto bounds = window.getBoundsWhenShown();

        if (const auto frame = WindowFit::frameOf (window))
            return (*frame).addedTo (bounds);

        if (auto* h = host.getComponent())
            if (const auto frame = WindowFit::frameOf (*h))
                return (*frame).addedTo (bounds);

        return bounds;
    }

    void setAsideWindowsOver()
    {
        auto* p = panel.getComponent();

        if (p == nullptr || ! p->isShowing())
            return;

        const auto area = p->getScreenBounds();

        for (auto* window : owner.windows)
        {
            if (window == nullptr || ! window->isVisible() || ! WindowFit::outerBounds (*window).intersects (area))
                continue;

            log ("[PluginWindow] '" + window->getName() + "' set aside while the plugin picker is open");
            setAside.addIfNotAlreadyThere (window);
            window->setVisible (false);
        }
    }

    void handleAsyncUpdate() override
    {
        if (auto* p = panel.getComponent(); p == nullptr || ! p->isShowing())
            showSetAsideWindows();
    }

    void showSetAsideWindows()
    {
        auto windowsToShow = std::move (setAside);
        setAside.clear();
        showWindows (windowsToShow);
    }

    void showWindows (const WindowList& windowsToShow)
    {
        // A window mapped again is a new window to the window manager, which may give it
        // the focus: the keyboard goes back to the main window when it had it.
        auto* hostPeer = host != nullptr ? host->getPeer() : nullptr;
        const bool hostHadFocus = hostPeer != nullptr && hostPeer->isFocused();
        bool shown = false;

        for (auto& w : windowsToShow)
        {
            auto* window = w.getComponent();

            // Gone, or already shown again by its slot.
            if (window == nullptr || window->isVisible() || ! owner.windows.contains (window))
                continue;

            // Where it was, above the main window.
            window->setVisible (true);
            orderAboveHost (*window);
            shown = true;
        }

        if (shown && hostHadFocus && host != nullptr)
        {
            host->toFront (true);
            // The window manager may serve the maps after that request and focus an editor
            // anyway, later on a busy machine: the keyboard is taken back until the user
            // clicks somewhere or the windows have long settled.
            focusReturn = { windowsToShow, juce::Time::getMillisecondCounter(),
                            juce::Desktop::getInstance().getMainMouseSource().getLastMouseDownTime() };
            startTimer (focusReturnPollMs);
        }
    }

    void timerCallback() override
    {
        auto* h = host.getComponent();
        const auto now = juce::Time::getMillisecondCounter();
        const bool clicked = juce::Desktop::getInstance().getMainMouseSource().getLastMouseDownTime()
                             != focusReturn.lastMouseDown;

        if (h == nullptr || h->getPeer() == nullptr || clicked || now - focusReturn.startedMs >= focusReturnMs)
        {
            stopTimer();
            return;
        }

        for (auto& w : focusReturn.windows)
            if (auto* window = w.getComponent())
                if (auto* peer = window->getPeer(); peer != nullptr && window->isShowing() && peer->isFocused())
                {
                    log ("[PluginWindow] the window manager focused '" + window->getName()
                         + "' as it came back: the keyboard returns to the main window");
                    h->toFront (true);
                    return;
                }
    }

    static constexpr int focusReturnPollMs = 50, focusReturnMs = 3000;

    struct FocusReturn
    {
        WindowList windows;
        juce::uint32 startedMs = 0;
        juce::Time lastMouseDown;
    } focusReturn;

    PluginWindowManager& owner;
    juce::Component::SafePointer<juce::Component> panel;
    // The window the panel lies in.
    juce::Component::SafePointer<juce::Component> host;
    WindowList setAside;
};

//==============================================================================
PluginWindowManager::PluginWindowManager() = default;

PluginWindowManager::~PluginWindowManager()
{
    clearance.reset();
    closeAll();
    hostBoundsProvider = nullptr;
}

void PluginWindowManager::keepClearOf (juce::Component& panel)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto setAsideBefore = clearance != nullptr ? clearance->takeWindowsSetAside() : Clearance::WindowList();
    clearance = std::make_unique<Clearance> (*this, panel, std::move (setAsideBefore));
}

juce::Array<PluginWindow*> PluginWindowManager::getWindowsSetAside() const
{
    return clearance != nullptr ? clearance->windowsSetAside() : juce::Array<PluginWindow*>();
}

void PluginWindowManager::closeAll()
{
    while (! windows.isEmpty())
        windows.removeLast();
}

void PluginWindowManager::closeFor (juce::AudioProcessorGraph::NodeID id)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (int i = windows.size(); --i >= 0;)
        if (windows.getUnchecked (i)->getNodeID() == id)
            windows.remove (i);
}

void PluginWindowManager::closeForChannel (const RackChannel& channel)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (channel.graph == nullptr)
        return;

    for (const auto& slotNode : channel.graph->slotNodes)
    {
        if (slotNode == nullptr)
            continue;

        for (int i = windows.size(); --i >= 0;)
            if (windows.getUnchecked (i)->getNode() == slotNode.get())
                windows.remove (i);
    }
}

PluginWindow* PluginWindowManager::findWindowFor (const juce::AudioProcessorGraph::Node* node) const
{
    for (auto* window : windows)
        if (node != nullptr && window->getNode() == node)
            return window;

    return nullptr;
}

PluginWindow* PluginWindowManager::findWindowFor (juce::AudioProcessorGraph::NodeID id) const
{
    for (auto* window : windows)
        if (window->getNodeID() == id)
            return window;

    return nullptr;
}

void PluginWindowManager::orderAllAboveHost()
{
    for (auto* window : windows)
        if (window != nullptr)
            orderAboveHost (*window);
}

int PluginWindowManager::abandonedWindowCount()
{
    JUCE_ASSERT_MESSAGE_THREAD
    return static_cast<int> (abandonedWindows().size());
}

void PluginWindowManager::showFor (juce::AudioProcessorGraph::Node::Ptr node, bool useGenericEditor,
                                   const juce::String& title)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (node == nullptr || node->getProcessor() == nullptr)
        return;

    UIActivityTracker::stamp();

    // Keyed by the node object: a window never stands in for another node's editor.
    if (auto* existing = findWindowFor (node.get()))
    {
        existing->setVisible (true);
        existing->toFront (true);
        orderAboveHost (*existing);

        if (title.isNotEmpty())
            existing->setName (title);

        return;
    }

    juce::Rectangle<int> hostBounds;
    juce::String source = "(none)";

    if (hostBoundsProvider)
    {
        hostBounds = hostBoundsProvider();
        source = "provider";
    }

    if (isEmpty (hostBounds))
    {
        if (auto* main = findMainWindow())
        {
            hostBounds = main->getScreenBounds();
            source = "TopLevelWindow iteration";
        }
    }

    log ("[PluginWindow] Opening for node " + juce::String (node->nodeID.uid) + ". Host bounds from " + source + " = "
         + describe (hostBounds));

    // Raw on purpose: a window half built when plugin code faulted is abandoned, never
    // deleted (its destructor would run the faulting code again).
    PluginWindow* built = nullptr;
    const bool completed = SehGuard::runProtected (
        [&] { buildWindow (node, useGenericEditor, title, hostBounds, built); },
        [] (const juce::String& fault)
        {
            log ("[PluginWindow] editor build FAULTED (caught; host survives, plugin left loaded, window not opened): "
                 + fault);
        });

    if (completed && built != nullptr)
    {
        windows.add (built);
        return;
    }

    if (built != nullptr)
        abandonedWindows().push_back ({ built, built->getPeer() });

    // Shown as it stands: the text was written in Spanish only.
    juce::NativeMessageBox::showMessageBoxAsync (
        juce::MessageBoxIconType::WarningIcon,
        juce::String (juce::CharPointer_UTF8 ("La interfaz del plugin fall\xc3\xb3")),
        juce::String (juce::CharPointer_UTF8 (
            "Este plugin hizo fallar su ventana al abrirse. KO Stagebay sigui\xc3\xb3 abierto y el plugin sigue "
            "cargado, pero por precauci\xc3\xb3n guard\xc3\xa1 la sesi\xc3\xb3n y reinici\xc3\xa1 la "
            "aplicaci\xc3\xb3n.")),
        nullptr, nullptr);
}

void PluginWindowManager::buildWindow (juce::AudioProcessorGraph::Node::Ptr node, bool useGenericEditor,
                                       const juce::String& title, juce::Rectangle<int> hostBounds,
                                       PluginWindow*& window)
{
    auto& processor = *node->getProcessor();
    juce::String name = title;

    if (name.isEmpty())
        name = processor.getName();

    if (name.isEmpty())
        name = "Plugin";

    // Handed out before any plugin code runs, so that the caller still has it after a fault.
    window = new PluginWindow (name, node);
    auto editor = PluginWindow::createEditorFor (processor, useGenericEditor);

    // Content owned by the window; the window follows the editor's size from now on.
    window->setContentOwned (editor.release(), true);
    place (*window, hostBounds);

    window->setVisible (true);
    window->toFront (true);
    orderAboveHost (*window);
    window->startTimer (PluginWindow::sizeFollowPeriodMs);
}

juce::Point<int> PluginWindowManager::positionBeside (juce::Rectangle<int> hostBounds, juce::Rectangle<int> screenArea,
                                                      int windowWidth, int windowHeight)
{
    int x0 = screenArea.getX();
    int y0 = screenArea.getY() + 60;

    if (! isEmpty (hostBounds))
    {
        x0 = hostBounds.getRight() + 8;
        y0 = hostBounds.getY() + 60;
    }

    // jlimit wants lower <= upper: the upper limit never drops below the lower, so a
    // window larger than the area keeps its left and top edges on screen.
    const auto x
        = juce::jlimit (screenArea.getX(), juce::jmax (screenArea.getX(), screenArea.getRight() - windowWidth), x0);
    const auto y
        = juce::jlimit (screenArea.getY(), juce::jmax (screenArea.getY(), screenArea.getBottom() - windowHeight), y0);
    return { x, y };
}

void PluginWindowManager::place (PluginWindow& window, juce::Rectangle<int> hostBounds) const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto s = window.getDesktopScaleFactor() / juce::Desktop::getInstance().getGlobalScaleFactor();
    const bool scaled = std::abs (s - 1.0f) > std::numeric_limits<float>::epsilon();
    const auto own = [s, scaled] (juce::Rectangle<int> r) { return scaled ? toOwnSpace (r, s) : r; };

    if (pluginsOnSecondaryDisplay)
    {
        for (const auto& display : displays.displays)
        {
            if (display.isMain)
                continue;

            const auto area = own (display.userArea);
            window.setTopLeftPosition (area.getX() + area.getWidth() / 2 - window.getWidth() / 2,
                                       area.getY() + area.getHeight() / 2 - window.getHeight() / 2);
            return;
        }
    }

    const juce::Displays::Display* display = nullptr;

    if (! isEmpty (hostBounds))
        display = displays.getDisplayForRect (hostBounds);

    if (display == nullptr)
        display = displays.getPrimaryDisplay();

    const auto screenArea = own (display != nullptr ? display->userArea : juce::Rectangle<int>());
    const auto host = own (hostBounds);
    const auto position = positionBeside (host, screenArea, window.getWidth(), window.getHeight());

    log ("[PluginWindow] anchor(last channel, own-space)=" + describe (host) + " screenArea=" + describe (screenArea)
         + " - placing at (" + juce::String (position.x) + ", " + juce::String (position.y) + ")");
    window.setTopLeftPosition (position);
}

//==============================================================================
void orderAboveHost (juce::Component& window)
{
    auto* host = findMainWindow();

    if (host == nullptr)
    {
        static bool logged = false;

        if (! logged)
        {
            logged = true;
            log ("[PluginWindow] host window lookup failed (no main X11 window) - editors fall back to plain toFront "
                 "behaviour");
        }

        return;
    }

    auto* hostPeer = host->getPeer();
    auto* windowPeer = window.getPeer();

    if (hostPeer == nullptr || windowPeer == nullptr || hostPeer == windowPeer || ! window.isVisible())
        return;

    platform::keepAbove (windowPeer->getNativeHandle(), hostPeer->getNativeHandle());
}
} // namespace ko
