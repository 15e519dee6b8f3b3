/*
 * Checks how editor windows are opened, placed, resized, ordered and closed, and that faults in
 * plugin editor code stay contained. Most tests put an EditorProcessor in a rack slot or a
 * LoneGraph, arm one of its faults, call showFor() and then look at the window list and the
 * captured log; a few load a real plugin. A window holds a reference to its node, so the order in
 * which windows, nodes and graphs go away decides who destroys the plugin. Windows are therefore
 * closed while their graph still exists, except where a test wants the window to be the last
 * owner.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Foundation/SehGuard.h"
#include "Platform/WindowOrder.h"
#include "Rack/RackEngine.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/RealSignals.h"
#include "Support/TestProcessor.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UIState.h"
#include "UI/Plugins/PluginBrowserHost.h"

#include "Rack/RackFixture.h"

#include <memory>
#include <stdexcept>

namespace
{
using Node = juce::AudioProcessorGraph::Node;
using ko::PluginWindow;
using ko::PluginWindowManager;
using ko::test::realSignalsAllowed;

enum class Fault
{
    none,
    exception,
    signal
};

// Does nothing for Fault::none, so the hooks below can call it unconditionally.
void strike (Fault fault)
{
    if (fault == Fault::exception)
        throw std::runtime_error ("editor exploded");

    if (fault == Fault::signal)
        ko::test::writeThroughNull();
}

// Gives the message the log is expected to carry. Whatever is not an exception gets the signal
// text, Fault::none included; a caller passing that checks that the line is absent. The dash is
// spelled as UTF-8 bytes, so the string has to be built through CharPointer_UTF8.
juce::String faultText (Fault fault)
{
    return fault == Fault::exception
        ? "editor exploded"
        : juce::String (juce::CharPointer_UTF8 ("hardware fault (POSIX signal) \xe2\x80\x94 plugin discarded"));
}

/** A plain editor of a given size that calls back when it is put into a window and when
    it is deleted, so a test can make it fault where a plugin's editor would. */
class CallbackEditor : public juce::AudioProcessorEditor
{
public:
    CallbackEditor (juce::AudioProcessor& p, std::function<void()> attached, std::function<void()> deleted)
        : juce::AudioProcessorEditor (p),
          onAttached (std::move (attached)),
          onDeleted (std::move (deleted))
    {
        // JUCE expects an editor to have its size by the end of its constructor. This 320 x 200 is
        // the size the window tests count on.
        setSize (320, 200);
    }

    // Only a signal can be struck from here: destructors are noexcept by default, so a thrown
    // exception would end the process before a guard saw it.
    ~CallbackEditor() override { onDeleted(); }

    void parentHierarchyChanged() override
    {
        // JUCE also calls this on removal, when there is no parent, and again when something
        // further up changes. The test keeps removal out, but the callback can still run more than
        // once per window.
        if (getParentComponent() != nullptr)
            onAttached();
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::orange); }

private:
    std::function<void()> onAttached, onDeleted;
};

/** An effect with an editor whose creation, attachment to a window, deletion and own
    destruction can each be made to fault. */
class EditorProcessor : public ko::test::TestProcessor<>
{
public:
    EditorProcessor()
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                         .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    ~EditorProcessor() override
    {
        *alive = false;
        // The flag is cleared before the fault, so a test can see that destruction began even if
        // the fault cuts it short. As in the editor's destructor, a signal is usable here and a
        // throw is not.
        strike (faultInDestructor);
    }

    const juce::String getName() const override { return "Editor Test"; }
    bool hasEditor() const override { return true; }

    juce::AudioProcessorEditor* createEditor() override
    {
        // Counted before the fault, so an attempt that fails still counts as one.
        ++editorsCreated;
        strike (faultInCreate);
        // The callbacks read the fault settings when they run, so a test can arm them after
        // creation; the processor must outlive its editor for this. std::exchange disarms the
        // attach fault before striking, so a second window for the same plugin builds normally.
        return new CallbackEditor (
            *this, [this] { strike (std::exchange (faultOnceOnAttach, Fault::none)); },
            [this] { strike (faultInEditorDelete); });
    }

    Fault faultInCreate = Fault::none, faultOnceOnAttach = Fault::none, faultInEditorDelete = Fault::none,
          faultInDestructor = Fault::none;
    int editorsCreated = 0;
    // Shared, so a test that copies the pointer can still ask whether the plugin lives after it
    // has been destroyed.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};

// Returns null both when the file holds no plugin type and when creation fails. The error text is
// dropped, so callers have to assert the result.
std::unique_ptr<juce::AudioPluginInstance> loadZam (const juce::String& name)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, ko::test::zamPlugin (name).getFullPathName());

    if (found.isEmpty())
        return {};

    juce::String error;
    return format.createInstanceFromDescription (*found.getFirst(), 48000.0, 256, error);
}

// An alert's title is its component name, and an alert opened asynchronously is found only once
// the message loop has created it.
bool alertShowing (const juce::String& title)
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (alert->getName() == title)
                return true;

    return false;
}

/** A prepared rack (from the rack tests) with a window manager whose removal notifier is
    wired the way the main component wires it. */
class PluginWindowTest : public ko::test::RackFixture
{
protected:
    // The base SetUp() makes the rack, so the notifier can be set only after it. With the notifier
    // in place, removing a node closes its editor while the rack is still working on the removal.
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        RackFixture::SetUp();
        windows = std::make_unique<PluginWindowManager>();
        rack->onNodeRemoved = [this] (juce::AudioProcessorGraph::NodeID id) { windows->closeFor (id); };
    }

    void TearDown() override
    {
        // Alerts left open by a test are cancelled first, and the pump lets their dismissal finish
        // before the rest is taken down.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        ko::test::pumpMessagesFor (20);
        // The editors go first, while the rack still owns their plugins.
        windows->closeAll();
        // The rack goes before the manager because its removal notifier calls into windows.
        rack.reset();
        windows.reset();
        // The scale factor belongs to the whole process and would otherwise carry over into later
        // tests.
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    }

    // Without the handlers installed, a raised signal would end the test process instead of being
    // caught and logged.
    static void needRealSignals() { ko::SehGuard::installProcessFaultHandlers(); }

    ko::RackChannel& channelWith (std::unique_ptr<juce::AudioProcessor> plugin)
    {
        return ko::test::addRoutedChannel (*rack, ko::RackChannel::ChannelType::stereo, 0, 0, std::move (plugin));
    }

    // The returned pointer is counted, so keeping it keeps the node alive. Tests about who
    // destroys the plugin must drop it or store the raw pointer.
    static Node::Ptr slotNode (ko::RackChannel& channel, int slot) { return channel.graph->slotNodes[(size_t) slot]; }

    std::unique_ptr<PluginWindowManager> windows;
    ko::test::LogCapture log;
};

/** An in-test plugin alone in a plain graph of its own (node ids start at 1 there). */
struct LoneGraph
{
    // The raw plugin pointer is taken before ownership moves to the graph and stays valid while
    // the node lives. The node member adds a reference of its own beside the graph's.
    LoneGraph()
    {
        auto made = std::make_unique<EditorProcessor>();
        plugin = made.get();
        node = graph.addNode (std::move (made));
    }

    juce::AudioProcessorGraph graph;
    EditorProcessor* plugin = nullptr;
    Node::Ptr node;
};
} // namespace

//==============================================================================
TEST_F (PluginWindowTest, ZamCompEditorOpensBesideTheRackFitsItsEditorAndHidesOnClose)
{
    // Uses a real VST3 plugin, so creating the editor and following its size run against foreign
    // code and not the test editor.
    auto zam = loadZam ("ZamComp");
    ASSERT_NE (zam, nullptr);
    auto& channel = channelWith (std::move (zam));
    const auto node = slotNode (channel, 0);

    windows->hostBoundsProvider = [] { return juce::Rectangle<int> (100, 100, 600, 400); };
    // Set to zero so that the non-zero check below proves that opening a window stamps the
    // activity tracker.
    ko::UIActivityTracker::stampAt (0);
    windows->showFor (node, false, "1 - ZamComp");

    ASSERT_EQ (windows->windows.size(), 1);
    auto* window = windows->windows.getFirst();
    auto* editor = window->getContentComponent();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor), nullptr) << "ZamComp's own editor";
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "1 - ZamComp");
    EXPECT_NE (ko::UIActivityTracker::get(), 0u);
    // The rack's right edge is 100 + 600 = 700, plus 8 gives 708; its top of 100 plus 60 gives
    // 160.
    EXPECT_EQ (window->getPosition(), juce::Point<int> (708, 160)) << "8 right of the rack, 60 below its top";
    EXPECT_TRUE (log.contains ("[PluginWindow] Opening for node " + juce::String (node->nodeID.uid)
                               + ". Host bounds from provider = 100 100 600 400 (empty=0)"));

    // The size follow settles within about a second and leaves the window fitted.
    ASSERT_TRUE (ko::test::pumpUntil ([window] { return ! window->isTimerRunning(); }, 3000));
    const auto border = window->getContentComponentBorder();
    EXPECT_GT (editor->getWidth(), 0);
    EXPECT_EQ (window->getWidth(), editor->getWidth() + border.getLeftAndRight());
    EXPECT_EQ (window->getHeight(), editor->getHeight() + border.getTopAndBottom());

    // Close only hides: the next open shows the same window and editor, renamed.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    ASSERT_EQ (windows->windows.size(), 1);

    windows->showFor (node, false, "2 - ZamComp");
    ASSERT_EQ (windows->windows.size(), 1);
    // Both pointers must be the old ones. A rebuilt editor would lose the state its user left in
    // it.
    EXPECT_EQ (windows->windows.getFirst(), window);
    EXPECT_EQ (window->getContentComponent(), editor);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "2 - ZamComp");
}

TEST_F (PluginWindowTest, InTestEditorWindowFollowsTheEditorsLaterSizeChanges)
{
    auto& channel = channelWith (std::make_unique<EditorProcessor>());
    windows->showFor (slotNode (channel, 0), false, {});

    ASSERT_EQ (windows->windows.size(), 1);
    auto* window = windows->windows.getFirst();
    EXPECT_EQ (window->getName(), "Editor Test") << "untitled windows take the plugin's name";

    auto* editor = window->getContentComponent();
    // The loop is not pumped between this call and the checks, so the window has to follow through
    // the resize itself and not through its timer.
    editor->setSize (500, 260);
    const auto border = window->getContentComponentBorder();
    EXPECT_EQ (window->getWidth(), 500 + border.getLeftAndRight());
    EXPECT_EQ (window->getHeight(), 260 + border.getTopAndBottom());
}

//==============================================================================
// Closing windows with their nodes

TEST_F (PluginWindowTest, RemovingASlotClosesExactlyItsWindowAndTheRackStillDestroysThePlugin)
{
    auto zamA = loadZam ("ZamComp");
    auto zamB = loadZam ("ZamComp");
    ASSERT_TRUE (zamA != nullptr && zamB != nullptr);

    auto& a = channelWith (std::move (zamA));
    auto second = std::make_unique<EditorProcessor>();
    // Copied before the plugin is moved into the rack, to observe its destruction from outside.
    const auto secondAlive = second->alive;
    ko::test::putInSlot (*rack, a, 1, std::move (second));
    auto& b = channelWith (std::move (zamB));

    // Raw pointers on purpose: a counted one would keep the node alive and change who destroys the
    // plugin. After a slot is cleared its pointer serves as a lookup key and is not dereferenced.
    const auto nodeA0 = slotNode (a, 0).get();
    const auto nodeA1 = slotNode (a, 1).get();
    const auto nodeB0 = slotNode (b, 0).get();
    windows->showFor (slotNode (a, 0), false, {});
    windows->showFor (slotNode (a, 1), false, {});
    windows->showFor (slotNode (b, 0), false, {});
    ASSERT_EQ (windows->windows.size(), 3);

    // Nothing here calls the window manager; the window goes through the rack's removal notifier
    // set in SetUp().
    a.clearSlot (0);
    EXPECT_EQ (windows->windows.size(), 2);
    EXPECT_EQ (windows->findWindowFor (nodeA0), nullptr);
    EXPECT_NE (windows->findWindowFor (nodeA1), nullptr);
    EXPECT_NE (windows->findWindowFor (nodeB0), nullptr);

    // The window was closed while the rack still held the plugin: the rack's own
    // guarded teardown destroyed it, not the window.
    a.clearSlot (1);
    // This log line is written when a window turns out to be the last owner. Its absence below,
    // with the plugin gone, means the rack did the destroying.
    EXPECT_FALSE (*secondAlive);
    EXPECT_EQ (windows->windows.size(), 1);
    EXPECT_NE (windows->findWindowFor (nodeB0), nullptr);
    EXPECT_FALSE (log.contains ("held the last reference"));
}

TEST_F (PluginWindowTest, ClosingAChannelsWindowsBeforeItsRemovalLeavesTheOtherChannelsAlone)
{
    auto first = std::make_unique<EditorProcessor>();
    const auto firstAlive = first->alive;
    auto& a = channelWith (std::move (first));
    auto& b = channelWith (std::make_unique<EditorProcessor>());
    const auto nodeB = slotNode (b, 0);

    windows->showFor (slotNode (a, 0), false, {});
    windows->showFor (nodeB, false, {});
    ASSERT_EQ (windows->windows.size(), 2);

    // Closing the windows ahead of the removal leaves the notifier nothing to find for this
    // channel. The later closeFor() calls must then do nothing, and above all not touch the window
    // of the other channel.
    windows->closeForChannel (a);
    ASSERT_EQ (windows->windows.size(), 1);
    EXPECT_EQ (windows->windows.getFirst()->getNode(), nodeB.get());
    EXPECT_TRUE (*firstAlive) << "closing the editor leaves the plugin to the rack";

    // Removal goes by position, so the index is looked up from the channel's address.
    rack->removeChannel (rack->channels.indexOf (&a));
    EXPECT_FALSE (*firstAlive);
    ASSERT_EQ (windows->windows.size(), 1);
    EXPECT_EQ (windows->windows.getFirst()->getNode(), nodeB.get());
}

TEST_F (PluginWindowTest, WindowsAreKeyedByTheNodeObjectNotOnlyItsId)
{
    // Two graphs number their nodes alike; each node still gets a window of its own.
    LoneGraph one, two;
    // Equal ids are the premise: if they differed, a lookup by id alone would pass this test as
    // well.
    ASSERT_EQ (one.node->nodeID, two.node->nodeID);

    windows->showFor (one.node, false, {});
    windows->showFor (two.node, false, {});

    ASSERT_EQ (windows->windows.size(), 2);
    EXPECT_EQ (windows->findWindowFor (one.node.get())->getNode(), one.node.get());
    EXPECT_EQ (windows->findWindowFor (two.node.get())->getNode(), two.node.get());
    // Closes the windows while both graphs still exist; otherwise the windows would end up as the
    // last owners of the nodes.
    windows->closeAll();
}

TEST_F (PluginWindowTest, AWindowLeftAsTheLastOwnerTearsThePluginDownUnderTheGuard)
{
    for (const auto fault : { Fault::none, Fault::signal })
    {
        // Skips the round that raises a real signal in builds where that is not allowed; the clean
        // round still runs.
        if (fault == Fault::signal && ! realSignalsAllowed)
            continue;

        SCOPED_TRACE (fault == Fault::none ? "clean destructor" : "faulting destructor");
        needRealSignals();
        // Cleared in each round, as the checks below must not match lines from the round before.
        log.lines.clear();

        LoneGraph lone;
        lone.plugin->faultInDestructor = fault;
        const auto alive = lone.plugin->alive;
        const auto id = lone.node->nodeID;
        windows->showFor (lone.node, false, {});

        // The graph gives up its reference here and the next line drops the test's own, which
        // leaves the window's. The raw plugin pointer is cleared because the plugin may now go at
        // any close.
        lone.graph.removeNode (id, juce::AudioProcessorGraph::UpdateKind::sync);
        lone.node = nullptr;
        lone.plugin = nullptr;
        ASSERT_TRUE (*alive) << "the window still holds the node";

        // The graph no longer knows this id, so the window has to be found through the node it
        // holds.
        windows->closeFor (id);
        EXPECT_TRUE (windows->windows.isEmpty());
        // True for the faulting round too, since the destructor clears the flag before it faults.
        EXPECT_FALSE (*alive);
        EXPECT_TRUE (log.contains ("[Teardown] editor window held the last reference to 'Editor Test'"));
        EXPECT_EQ (log.contains ("[Watchdog] destructor crashed for 'Editor Test' while its editor window closed: "
                                 + faultText (Fault::signal)),
                   fault == Fault::signal);
    }
}

//==============================================================================
// Faults in plugin editor code

TEST_F (PluginWindowTest, EditorChoiceFallsBackToTheGenericEditor)
{
    // Asking for the generic editor must not call createEditor() at all, hence 0 creations. A
    // failed attempt counts as 1 and must not be repeated.
    struct Case
    {
        const char* what;
        Fault fault;
        bool askGeneric;
        bool expectGeneric;
        int expectCreated;
    };

    const Case cases[] = {
        { "own editor", Fault::none, false, false, 1 },
        { "generic asked for", Fault::none, true, true, 0 },
        { "createEditor throws", Fault::exception, false, true, 1 },
        { "createEditor faults", Fault::signal, false, true, 1 },
    };

    for (const auto& c : cases)
    {
        if (c.fault == Fault::signal && ! realSignalsAllowed)
            continue;

        SCOPED_TRACE (c.what);
        needRealSignals();
        log.lines.clear();

        LoneGraph lone;
        lone.plugin->faultInCreate = c.fault;
        windows->showFor (lone.node, c.askGeneric, {});

        ASSERT_EQ (windows->windows.size(), 1);
        auto* content = windows->windows.getFirst()->getContentComponent();
        EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (content) != nullptr, c.expectGeneric);
        EXPECT_EQ (lone.plugin->editorsCreated, c.expectCreated);

        // For the two cases without a fault this text is merely one that must not appear, so it
        // does not matter which message faultText() returns.
        const auto fallback = "[Watchdog] Native editor for 'Editor Test' crashed: " + faultText (c.fault)
            + " - falling back to the generic editor.";
        EXPECT_EQ (log.contains (fallback), c.fault != Fault::none);
        // The window has to go before lone does at the end of this round.
        windows->closeAll();
    }
}

TEST_F (PluginWindowTest, AWindowBuildThatFaultsAlertsListsNothingAndKeepsThePluginLoaded)
{
    auto plugin = std::make_unique<EditorProcessor>();
    auto* raw = plugin.get();
    // Strikes once, when the editor is put into the window, so the editor exists by then and the
    // fault hits a half-built window.
    raw->faultOnceOnAttach = Fault::exception;
    auto& channel = channelWith (std::move (plugin));
    const auto node = slotNode (channel, 0);
    // The count is kept for the whole process and abandoned windows are never taken back, so the
    // test compares differences and not absolute numbers.
    const auto abandonedBefore = PluginWindowManager::abandonedWindowCount();
    const auto holdersBefore = node->getReferenceCount();

    windows->showFor (node, false, {});

    EXPECT_TRUE (windows->windows.isEmpty());
    // The half-built window is kept, never destroyed, and so is its hold on the node.
    EXPECT_EQ (PluginWindowManager::abandonedWindowCount(), abandonedBefore + 1);
    // The extra holder is the abandoned window. It keeps the node alive, so nothing it still
    // refers to is destroyed under it.
    EXPECT_EQ (node->getReferenceCount(), holdersBefore + 1);
    EXPECT_TRUE (log.contains ("[PluginWindow] editor build FAULTED (caught; host survives, plugin left loaded, "
                               "window not opened): editor exploded"));
    const auto title = juce::String (juce::CharPointer_UTF8 ("La interfaz del plugin fall\xc3\xb3"));
    // The alert comes up through the message loop, after showFor() has returned, so it has to be
    // waited for.
    EXPECT_TRUE (ko::test::pumpUntil ([&title] { return alertShowing (title); }, 2000));
    EXPECT_EQ (slotNode (channel, 0), node) << "the plugin stays in its slot";

    // A second try builds again.
    windows->showFor (node, false, {});
    EXPECT_EQ (windows->windows.size(), 1);
}

TEST_F (PluginWindowTest, AnEditorThatFaultsWhileClosingIsAbandonedAndTheHostGoesOn)
{
    if (! realSignalsAllowed)
        GTEST_SKIP() << "raises real signals; runs outside the sanitizer builds";

    needRealSignals();
    auto plugin = std::make_unique<EditorProcessor>();
    // Set on the processor and read when the editor is deleted, so opening the window works
    // normally and the fault comes with the close.
    plugin->faultInEditorDelete = Fault::signal;
    auto& channel = channelWith (std::move (plugin));
    const auto id = slotNode (channel, 0)->nodeID;

    windows->showFor (slotNode (channel, 0), false, {});
    ASSERT_EQ (windows->windows.size(), 1);

    windows->closeFor (id);
    // The window leaves the list even though deleting its editor failed, so it can neither be
    // found again nor closed twice.
    EXPECT_TRUE (windows->windows.isEmpty());
    EXPECT_TRUE (log.contains ("[Teardown] plugin editor faulted while closing (caught, host survives): "
                               + faultText (Fault::signal)));
    EXPECT_EQ (slotNode (channel, 0)->nodeID, id) << "the plugin stays loaded";
}

//==============================================================================
// Size follow and placement

TEST_F (PluginWindowTest, SizeFollowStopsOnceTheEditorHasSettled)
{
    // The follow stops at the third tick in a row with the same size. A steady editor gives 3; one
    // that reaches 480 x 300 at tick 3 still has it at ticks 4 and 5, giving 5. A size of zero
    // does not count as settled, so it runs to the limit of 61, as does an editor that keeps
    // changing.
    struct Case
    {
        const char* what;
        std::vector<juce::Point<int>> sizes; // the editor's size at each tick; the last repeats
        int stopsAtTick;
    };

    const Case cases[] = {
        { "steady editor", { { 320, 200 } }, 3 },
        { "resizes itself twice, then settles", { { 320, 200 }, { 400, 250 }, { 480, 300 } }, 5 },
        { "never settles", {}, 61 },
        { "never gets a size", { { 0, 0 } }, 61 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LoneGraph lone;
        windows->showFor (lone.node, false, {});
        ASSERT_EQ (windows->windows.size(), 1);
        auto* window = windows->windows.getFirst();
        auto* editor = window->getContentComponent();
        ASSERT_TRUE (window->isTimerRunning());

        int tick = 0;
        // The bound of 100 lies well above the limit of 61, so a follow that fails to stop shows
        // up as a wrong count and not as a hang.
        while (window->isTimerRunning() && tick < 100)
        {
            // An empty list stands for an editor that grows by one pixel per tick and so never
            // repeats a size.
            const auto size = c.sizes.empty() ? juce::Point<int> (300 + tick, 200)
                                              : c.sizes[(size_t) juce::jmin (tick, (int) c.sizes.size() - 1)];
            editor->setSize (size.x, size.y);
            ++tick;
            // Called by hand without pumping messages, so real timer ticks cannot add to the count
            // and the test takes no waiting time.
            window->timerCallback();
        }

        EXPECT_EQ (tick, c.stopsAtTick);
        windows->closeAll();
    }
}

TEST (PluginWindowPlacement, BesideTheRackInsideTheScreenArea)
{
    struct Case
    {
        const char* what;
        juce::Rectangle<int> host;
        int width, height;
        juce::Point<int> expected;
    };

    const juce::Rectangle<int> screen (0, 0, 1920, 1040);
    // The wish is host right + 8 and host top + 60: 1392 + 8 = 1400 and 30 + 60 = 90. It is then
    // held inside the screen: 1920 - 600 = 1320 for the wide window, 1040 - 300 = 740 for the low
    // rack. Where that goes below zero the left or top edge wins. An empty host gives x 0, without
    // the gap of 8.
    const Case cases[] = {
        { "room beside the rack", { 0, 30, 1392, 900 }, 400, 300, { 1400, 90 } },
        { "kept inside the right edge", { 0, 30, 1392, 900 }, 600, 300, { 1320, 90 } },
        { "wider than the screen: left edge", { 0, 30, 1392, 900 }, 2400, 300, { 0, 90 } },
        { "taller than the screen: top edge", { 0, 30, 1392, 900 }, 400, 1200, { 1400, 0 } },
        { "kept above the bottom edge", { 0, 900, 1392, 100 }, 400, 300, { 1400, 740 } },
        { "no rack: the screen's left edge", {}, 400, 300, { 0, 60 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PluginWindowManager::positionBeside (c.host, screen, c.width, c.height), c.expected) << c.what;
}

TEST_F (PluginWindowTest, PlacementWorksInTheUnscaledSpaceOfTheEditorWindow)
{
    struct Case
    {
        const char* what;
        float uiScale;
        bool secondaryDisplay;
        int expectedX;
    };

    // Xvfb has one 1920 x 1080 display: the secondary-display wish changes nothing.
    const Case cases[] = {
        { "UI scale 100 %", 1.0f, false, 1400 },
        { "UI scale 100 %, secondary display wished", 1.0f, true, 1400 },
        { "UI scale 80 %", 0.8f, false, 1122 }, // 1392 * 0.8 = 1113.6 -> 1114, + 8
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Set before the window is made, since the placement is worked out on opening. The rack's
        // bounds are in scaled units and the editor window's are not, so 1392 has to be converted
        // before the 8 is added.
        juce::Desktop::getInstance().setGlobalScaleFactor (c.uiScale);
        windows->pluginsOnSecondaryDisplay = c.secondaryDisplay;
        windows->hostBoundsProvider = [] { return juce::Rectangle<int> (0, 0, 1392, 800); };

        LoneGraph lone;
        windows->showFor (lone.node, false, {});
        ASSERT_EQ (windows->windows.size(), 1);
        EXPECT_EQ (windows->windows.getFirst()->getX(), c.expectedX);
        EXPECT_EQ (windows->windows.getFirst()->getWidth(), 320) << "the editor's own size, unscaled";
        windows->closeAll();
    }
}

//==============================================================================
// Staying above the main window

TEST_F (PluginWindowTest, EditorWindowIsKeptDirectlyAboveTheMainWindow)
{
    // No bounds provider is set in this test, so the manager has to find the main window among the
    // top-level windows, which the log line below confirms.
    ko::MainWindow main ("Main", nullptr);
    main.setBounds (0, 0, 1200, 800);
    main.setVisible (true);

    LoneGraph lone;
    windows->showFor (lone.node, false, {});
    ASSERT_EQ (windows->windows.size(), 1);
    EXPECT_TRUE (log.contains ("Host bounds from TopLevelWindow iteration"));

    auto* window = windows->windows.getFirst();
    // The native handles stay the same while the windows live, so they are fetched once and reused
    // for all the order checks.
    void* editorHandle = window->getPeer()->getNativeHandle();
    void* mainHandle = main.getPeer()->getNativeHandle();
    EXPECT_EQ (ko::platform::transientFor (editorHandle), mainHandle);
    EXPECT_TRUE (ko::platform::isDirectlyAbove (editorHandle, mainHandle));

    // JUCE 7's X11 restack puts the *argument* directly below the caller: this sinks the
    // editor under the main window.
    main.toBehind (window);
    // Asserts that the order really was upset; without this the next check would pass even if
    // orderAllAboveHost() did nothing.
    ASSERT_FALSE (ko::platform::isDirectlyAbove (editorHandle, mainHandle));
    windows->orderAllAboveHost();
    EXPECT_TRUE (ko::platform::isDirectlyAbove (editorHandle, mainHandle));

    // A hidden editor window is left where it is.
    main.toBehind (window);
    window->closeButtonPressed();
    // Called directly on the hidden window. Raising it would put a window the user has closed back
    // into the stacking order.
    ko::orderAboveHost (*window);
    EXPECT_FALSE (ko::platform::isDirectlyAbove (editorHandle, mainHandle));

    windows->closeAll();
}

//==============================================================================
// Windows opened after an editor

namespace
{
/** What the main window holds: the picker's host and the container of its drags, which
    keeps the editor windows clear of the picker as the main component does. */
class PickerHost : public juce::Component, public juce::DragAndDropContainer, public ko::PluginBrowserHost
{
public:
    // Keeps a reference, so the manager has to outlive the host; the fixture's does.
    explicit PickerHost (PluginWindowManager& w) : windows (w) {}
    int getRackViewTop() const override { return 48; }
    void keepWindowsClearOf (juce::Component& picker) override { windows.keepClearOf (picker); }

    PluginWindowManager& windows;
};
} // namespace

// Editors are kept above the main window, so one over the picker (a panel inside the main
// window) is set aside while the picker is open, and comes back where it was after.
TEST_F (PluginWindowTest, APickerOrAnAlertOpenedAfterAnEditorIsNeverCoveredByIt)
{
    PickerHost host (*windows);
    ko::MainWindow main ("Main", nullptr);
    // The window does not own the host, and false keeps it from resizing to fit it. As host is
    // declared first, it outlives main, and it is detached at the end of the test.
    main.setContentNonOwned (&host, false);
    main.setBounds (0, 0, 1200, 800);
    main.setVisible (true);

    auto zam = loadZam ("ZamComp");
    ASSERT_NE (zam, nullptr);
    auto& channel = channelWith (std::move (zam));
    // Beside a rack ending at x 800: over the middle of the main window, where the picker goes.
    windows->hostBoundsProvider = [] { return juce::Rectangle<int> (500, 0, 300, 800); };
    windows->showFor (slotNode (channel, 0), false, {});
    ASSERT_EQ (windows->windows.size(), 1);
    auto* editorWindow = windows->windows.getFirst();
    void* editor = editorWindow->getPeer()->getNativeHandle();
    void* mainHandle = main.getPeer()->getNativeHandle();
    ASSERT_TRUE (ko::platform::isDirectlyAbove (editor, mainHandle));
    // Remembered while the editor is still visible, as the reference for the place it must come
    // back to.
    const auto editorBounds = editorWindow->getScreenBounds();

    juce::PluginDescription plugin;
    plugin.name = "ZamComp";
    plugin.pluginFormatName = "VST3";
    host.showPluginBrowser (
        "Load into slot 1 - Vocal", { plugin }, [] (const juce::PluginDescription&) {}, {}, nullptr);
    auto* picker = host.getPluginBrowser();
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getParentComponent(), &host) << "a panel inside the main window";
    ko::test::pumpMessagesFor (50);
    // Overlap is the premise of the test: an editor that did not cover the picker would have no
    // reason to be set aside.
    ASSERT_TRUE (editorBounds.intersects (picker->getScreenBounds()));
    EXPECT_FALSE (editorWindow->isVisible()) << "the editor would cover the picker";
    EXPECT_EQ (windows->getWindowsSetAside(), juce::Array<PluginWindow*> { editorWindow });
    EXPECT_TRUE (picker->getSearchField().hasKeyboardFocus (false));

    // Moved onto the left half, clear of where the editor was: the editor stays aside until
    // the picker goes.
    picker->setTopLeftPosition (16, 48);
    EXPECT_FALSE (editorWindow->isVisible());

    // A picker opened for another slot takes over: the editor never comes up in between.
    int timesShown = 0;
    // Counts each time the window becomes visible. Checking isVisible() at the end would miss an
    // editor that came up briefly while one picker replaced the other.
    struct ShownCounter : juce::ComponentListener
    {
        int& count;
        explicit ShownCounter (int& c) : count (c) {}
        void componentVisibilityChanged (juce::Component& c) override { count += c.isVisible() ? 1 : 0; }
    } counter (timesShown);
    editorWindow->addComponentListener (&counter);
    host.showPluginBrowser (
        "Load into slot 2 - Vocal", { plugin }, [] (const juce::PluginDescription&) {}, {}, nullptr);
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (timesShown, 0);
    EXPECT_FALSE (editorWindow->isVisible());

    host.closePluginBrowser();
    // The editor comes back some time after the close call, so the test waits for it instead of
    // checking at once.
    EXPECT_TRUE (ko::test::pumpUntil ([&] { return editorWindow->isVisible(); }, 5000));
    // The counter is a local and must be detached before it goes out of scope, as the window lives
    // on.
    editorWindow->removeComponentListener (&counter);
    EXPECT_EQ (editorWindow->getScreenBounds(), editorBounds) << "back where it was";
    EXPECT_TRUE (ko::platform::isDirectlyAbove (editor, mainHandle));
    EXPECT_TRUE (windows->getWindowsSetAside().isEmpty());

    // An alert opened after the editor is above it, and stays there when the editors are ordered.
    juce::AlertWindow::showAsync (juce::MessageBoxOptions().withTitle ("Remove plugin?").withButton ("OK"), nullptr);
    ko::test::pumpMessagesFor (50);
    juce::AlertWindow* alert = nullptr;
    // The alert is found by its type, as showAsync() does not return the window it creates.
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* a = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            alert = a;
    ASSERT_NE (alert, nullptr);
    ASSERT_NE (alert->getPeer(), nullptr);
    // Ordering the editors is what could bury the alert, so it is done deliberately before the
    // check.
    windows->orderAllAboveHost();
    EXPECT_TRUE (ko::platform::isAbove (alert->getPeer()->getNativeHandle(), editor));

    // Takes the host out of the window before either of them is destroyed.
    main.clearContentComponent();
}

// An editor asked for while the picker is open, opened anew or shown again (a tap on its
// slot), comes up at once beside the rack, over the picker, as the user asked; it is not
// set aside, and stays where it is once the picker goes.
TEST_F (PluginWindowTest, AnEditorAskedForWhileThePickerIsOpenComesUpAtOnce)
{
    PickerHost host (*windows);
    ko::MainWindow main ("Main", nullptr);
    main.setContentNonOwned (&host, false);
    main.setBounds (0, 0, 1200, 800);
    main.setVisible (true);

    auto zam = loadZam ("ZamComp");
    ASSERT_NE (zam, nullptr);
    auto& channel = channelWith (std::move (zam));
    // The rack ends at 500 + 300 = 800, so an editor beside it sits at x 808, over the area where
    // the picker opens.
    windows->hostBoundsProvider = [] { return juce::Rectangle<int> (500, 0, 300, 800); };
    juce::PluginDescription plugin;
    plugin.name = "ZamComp";
    plugin.pluginFormatName = "VST3";

    struct Case
    {
        const char* what;
        bool openedBefore;
    };
    for (const auto& c : { Case { "opened anew", false }, Case { "shown again after its close button", true } })
    {
        SCOPED_TRACE (c.what);
        if (c.openedBefore)
        {
            windows->showFor (slotNode (channel, 0), false, {});
            ASSERT_EQ (windows->windows.size(), 1);
            // The close button hides the window, so the later showFor() in this case takes the
            // path that shows an existing window, while the other case builds one.
            windows->windows.getFirst()->closeButtonPressed();
        }

        host.showPluginBrowser (
            "Load into slot 2 - Vocal", { plugin }, [] (const juce::PluginDescription&) {}, {}, nullptr);
        // The picker is already open when the editor is asked for. That order is what separates
        // this test from the one above, where the editor comes first and is set aside.
        auto* picker = host.getPluginBrowser();
        ASSERT_NE (picker, nullptr);

        windows->showFor (slotNode (channel, 0), false, "1 - ZamComp");
        ASSERT_EQ (windows->windows.size(), 1);
        auto* editor = windows->windows.getFirst();
        ko::test::pumpMessagesFor (50);
        EXPECT_TRUE (editor->isVisible());
        EXPECT_EQ (editor->getX(), 808);
        EXPECT_TRUE (editor->getScreenBounds().intersects (picker->getScreenBounds()));
        EXPECT_EQ (editor->getName(), "1 - ZamComp");
        EXPECT_TRUE (windows->getWindowsSetAside().isEmpty());
        // The log is not cleared between the two cases, so in the second round this covers both.
        EXPECT_FALSE (log.contains ("set aside"));

        host.closePluginBrowser();
        ko::test::pumpMessagesFor (50);
        EXPECT_TRUE (editor->isVisible());
        EXPECT_EQ (editor->getX(), 808);
        // Ends the round with no windows left, so the next case starts from a clean list.
        windows->closeAll();
    }

    main.clearContentComponent();
}
