#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace ko
{
class RackChannel;

/** One plugin editor in a native-titled window of its own. The window keeps its graph
    node (and so the plugin) alive while it exists, fits itself to the editor while the
    editor settles after opening, and only hides on its close button. It is never scaled
    by the application's UI scale: plugin editors draw at their own size.

    A window comes up exactly where it was placed, and a window hidden and shown again
    comes back exactly where it was. Until a window manager has framed a window, JUCE does
    not know the frame, and the window would land one title bar lower than placed. While it
    is hidden, a window manager holds it at its frame's corner (one title bar higher and one
    border further left), and JUCE takes that for the window's own place: an editor that
    changes its size meanwhile (plugin views do as they are hidden and shown under an
    interface scale) would otherwise come back one title bar higher each time. */
class PluginWindow : public juce::DocumentWindow, public juce::Timer
{
public:
    /** Built hidden on the desktop, with a close button only and a native title bar.
        The window holds `node` until it is destroyed. */
    PluginWindow (const juce::String& name, juce::AudioProcessorGraph::Node::Ptr node);

    /** Stops the size follow, removes the editor under the fault guard (a faulting
        editor is abandoned), then lets go of the node. When the window turns out to be
        the node's last owner, the plugin's teardown runs under the fault guard too. */
    ~PluginWindow() override;

    float getDesktopScaleFactor() const override { return 1.0f; }

    /** Remembers where the window is as it is hidden; puts it there (or, the first time,
        where it was placed) as it is shown, and keeps it there until the window manager has
        framed it. */
    void visibilityChanged() override;

    /** Where the window lies on the screen once it is shown: where it comes back to while
        it is hidden, else where it is. */
    juce::Rectangle<int> getBoundsWhenShown() const;

    /** Hides the window; window, editor and plugin stay for the next showFor. */
    void closeButtonPressed() override;

    /** Size follow, every 16 ms right after the window is built: fits the window to the
        editor once the editor's size has held for two ticks, or after about one second
        of changes, and then stops. */
    void timerCallback() override;

    /** A new editor for the processor, owned by the caller: the plugin's own (created
        under the fault guard and made the processor's active editor) unless the generic
        one is asked for, the plugin has none, or creating it faulted. Never null. */
    static std::unique_ptr<juce::AudioProcessorEditor> createEditorFor (juce::AudioProcessor& processor,
                                                                        bool useGenericEditor);

    juce::AudioProcessorGraph::Node* getNode() const noexcept { return node.get(); }
    juce::AudioProcessorGraph::NodeID getNodeID() const noexcept;

    static constexpr int sizeFollowPeriodMs = 16;

private:
    void fitToEditor();

    class Homecoming;
    std::unique_ptr<Homecoming> homecoming;

    int lastWidth = -1, lastHeight = -1;
    int unchangedTicks = -1;
    int ticks = -1;
    juce::AudioProcessorGraph::Node::Ptr node;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};

/** Owns every plugin editor window of the main component. At most one window exists per
    graph node, and a window is keyed by the node object it holds: graph node ids are
    unique across the rack, so closing by id reaches exactly that node's window.
    Message thread only. */
class PluginWindowManager
{
public:
    PluginWindowManager();

    /** Deletes every window, from the last to the first. */
    ~PluginWindowManager();

    /** Opens the editor window of `node`, or shows and raises the one already open for
        it (renamed to `title` when that is not empty), with the keyboard focus. Failures
        are logged and shown to the user; a plugin whose window build faults stays loaded. */
    void showFor (juce::AudioProcessorGraph::Node::Ptr node, bool useGenericEditor, const juce::String& title);

    /** Deletes every window whose node has this id (last to first). */
    void closeFor (juce::AudioProcessorGraph::NodeID id);

    /** Deletes the windows of every plugin node the channel holds. Call it before the
        channel is removed or its slots cleared, so that no editor window outlives the
        rack's own teardown of the plugins. */
    void closeForChannel (const RackChannel& channel);

    /** Deletes every window, from the last to the first. */
    void closeAll();

    /** The window holding this node object, or null. */
    PluginWindow* findWindowFor (const juce::AudioProcessorGraph::Node* node) const;

    /** The first window whose node has this id, or null. */
    PluginWindow* findWindowFor (juce::AudioProcessorGraph::NodeID id) const;

    /** Orders every visible window directly above the main window (see orderAboveHost). */
    void orderAllAboveHost();

    /** Keeps the windows off a panel inside the main window (the plugin picker): editor
        windows stay above the main window, so every visible one that would cover the
        panel is hidden while the panel shows (also after it moved or grew), and shown
        again where it was, without taking the keyboard, once the panel is hidden or
        deleted. A window that showFor opens or shows again while the panel shows is the
        user's choice and comes up as asked. One panel at a time: a new one takes over
        from the last. */
    void keepClearOf (juce::Component& panel);

    /** The windows hidden for the panel now kept clear of, still to be shown again. */
    juce::Array<PluginWindow*> getWindowsSetAside() const;

    /** Where a window of the given size goes beside the host rectangle inside the screen
        area (both already in the window's own, unscaled coordinates): 8 pixels right of
        the host and 60 below its top, kept inside the area, its left and top edges
        winning when the window is larger than the area. An empty host puts it at the
        area's left edge, 60 below its top. */
    static juce::Point<int> positionBeside (juce::Rectangle<int> hostBounds, juce::Rectangle<int> screenArea,
                                            int windowWidth, int windowHeight);

    /** Every editor window opened and not yet deleted, in opening order. The main
        component deletes them all directly for its global commands (last to first). */
    juce::OwnedArray<PluginWindow> windows;

    /** New windows open centred on a display other than the main one when there is one
        (setting "pluginsOnSecondaryDisplay"). */
    bool pluginsOnSecondaryDisplay = false;

    /** The screen rectangle new windows are placed beside (the rack view's). */
    std::function<juce::Rectangle<int>()> hostBoundsProvider;

    /** How many windows this process has abandoned because their build faulted inside
        plugin code. They are kept, never destroyed, and hold their nodes. */
    static int abandonedWindowCount();

private:
    /** Builds and shows the window, setting `window` as soon as it exists: after a fault
        the caller still holds what was built. */
    void buildWindow (juce::AudioProcessorGraph::Node::Ptr node, bool useGenericEditor, const juce::String& title,
                      juce::Rectangle<int> hostBounds, PluginWindow*& window);
    void place (PluginWindow& window, juce::Rectangle<int> hostBounds) const;

    class Clearance;
    std::unique_ptr<Clearance> clearance;

    JUCE_DECLARE_NON_COPYABLE (PluginWindowManager)
};

/** Orders the window's native window directly above the main window's: on X11 it is
    made transient for the main window (so a window manager keeps it above) and, when
    both are siblings in the stacking order, restacked right above it. A hidden window,
    or a process without a main window, is left alone (the latter logged once). */
void orderAboveHost (juce::Component& window);
} // namespace ko
