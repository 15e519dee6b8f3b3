/*
 * Opens, closes and finds the single settings window, and keeps its bounds in the user settings.
 * The window deletes itself when closed, and the global SafePointer then reads null, so that
 * pointer alone tells whether a window is open. Both entry points check it before they build a new
 * one, and without an engine they refuse instead. The content gets pointers into the engine, so
 * the engine has to outlive the window.
 */
#include "UI/Settings/SettingsWindow.h"

#include "Engine/AudioEngine.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/WindowFit.h"
#include "UI/Settings/AudioSettingsComponent.h"

namespace ko
{
class SettingsDocumentWindow : public juce::DocumentWindow
{
public:
    explicit SettingsDocumentWindow (juce::ApplicationProperties* propsToUse)
        : juce::DocumentWindow (juce::translate ("Corradine Stagebay - Audio & Stability Settings"),
                                juce::Colour (0xFF1E1E2E), juce::DocumentWindow::closeButton, true),
          props (propsToUse)
    {
    }

    void resized() override
    {
        juce::DocumentWindow::resized();
        saveBoundsToProps();
    }

    void moved() override
    {
        juce::DocumentWindow::moved();
        saveBoundsToProps();
    }

    // Deletes the window together with the content it owns, so it has to live on the heap and
    // nothing may touch it after this call.
    void closeButtonPressed() override
    {
        saveBoundsToProps();
        delete this;
    }

    // Runs on each move and resize. The value is text such as "100 50 800 600" (x, y, width,
    // height), and the file is written only when a value has changed.
    void saveBoundsToProps()
    {
        if (props == nullptr || ! storing)
            return;
        if (auto* file = props->getUserSettings())
        {
            file->setValue ("settingsWindowBounds", getBounds().toString());
            file->saveIfNeeded();
        }
    }

    juce::ApplicationProperties* props = nullptr;
    bool storing = false; // off while the window is being built and placed
    WindowFit fit { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsDocumentWindow)
};

// The one settings window; reads null once it is deleted.
juce::Component::SafePointer<SettingsDocumentWindow> g_settingsWindow;

// The part of a restored window that must lie on a display for it to be grabbed and moved.
constexpr int titleStripHeight = 30;

namespace SettingsWindow
{
namespace
{
void refuse (const std::function<void (const juce::MessageBoxOptions&)>& showRefusal)
{
    juce::Logger::writeToLog ("Settings window: not opened, the audio engine did not start");
    if (showRefusal)
        showRefusal (juce::MessageBoxOptions()
                         .withIconType (juce::MessageBoxIconType::WarningIcon)
                         .withTitle (juce::translate ("Settings"))
                         .withMessage (juce::translate ("The settings cannot be opened because the audio engine "
                                                        "did not start. Restart the application."))
                         .withButton (juce::translate ("OK")));
}

// Expects no open window: the global pointer is overwritten at the end, and a window opened
// earlier could then no longer be reached through it.
void open (AudioEngine& engine, std::function<void()> onPreferencesChanged, std::function<void()> onHelp)
{
    auto* props = &engine.settings;
    juce::String saved;
    if (auto* file = props->getUserSettings())
        saved = file->getValue ("settingsWindowBounds");

    auto content = std::make_unique<AudioSettingsComponent> (
        engine.deviceManager, &engine.watchdogConfig, &engine.sessionManager, props, &engine.midiLearnManager,
        &engine.rackEngine, &engine.snapshotManager, &engine.performanceMode, &engine.scanManager,
        std::move (onPreferencesChanged), std::move (onHelp));

    // No owner is kept here; the window's own closeButtonPressed() frees it.
    auto* window = new SettingsDocumentWindow (props);
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (content.release(), false);
    window->setResizable (true, true);
    window->setResizeLimits (settingsWindowMinWidth, settingsWindowMinHeight, settingsWindowMaxSize,
                             settingsWindowMaxSize);
    // On a display smaller than the default size the window takes what the display leaves,
    // and its pages scroll.
    window->fit.place (settingsWindowBoundsToRestore (saved, window->getPosition(), titleStripHeight));
    // Storing starts only after placement. The steps above can move or resize the window, and
    // those passing bounds would otherwise replace the saved ones.
    window->storing = props->getUserSettings() != nullptr;
    window->setVisible (true);
    g_settingsWindow = window;
}
} // namespace

void toggle (AudioEngine* engine, std::function<void()> onPreferencesChanged, std::function<void()> onHelp,
             std::function<void (const juce::MessageBoxOptions&)> showRefusal)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (isOpen())
    {
        // Closing needs no engine, so this comes before the null check; the functions passed in
        // are dropped.
        close();
        return;
    }
    if (engine == nullptr)
    {
        refuse (showRefusal);
        return;
    }
    open (*engine, std::move (onPreferencesChanged), std::move (onHelp));
}

// When the window is already open, the functions passed in are ignored and the content keeps those
// it was opened with.
void openOnPluginsTab (AudioEngine* engine, std::function<void()> onPreferencesChanged, std::function<void()> onHelp,
                       std::function<void (const juce::MessageBoxOptions&)> showRefusal)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! isOpen())
    {
        if (engine == nullptr)
        {
            refuse (showRefusal);
            return;
        }
        open (*engine, std::move (onPreferencesChanged), std::move (onHelp));
    }
    if (auto* c = content())
        c->showTab (juce::translate ("Plugins"));
}

bool isOpen()
{
    return g_settingsWindow != nullptr;
}

void close()
{
    // Goes through the close button's path so that the bounds are saved before the window is
    // deleted.
    if (auto* w = g_settingsWindow.getComponent())
        w->closeButtonPressed();
}

juce::DocumentWindow* window()
{
    return g_settingsWindow.getComponent();
}

AudioSettingsComponent* content()
{
    if (auto* w = g_settingsWindow.getComponent())
        return dynamic_cast<AudioSettingsComponent*> (w->getContentComponent());
    return nullptr;
}
} // namespace SettingsWindow
} // namespace ko
