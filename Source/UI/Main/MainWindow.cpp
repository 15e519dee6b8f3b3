#include "UI/Main/MainWindow.h"

#include "UI/Main/MainComponent.h"
#include "UI/Main/UIState.h"

namespace ko
{
namespace
{
constexpr int maximumSize = 16384;
} // namespace

MainWindow::MainWindow (const juce::String& title, juce::ApplicationProperties* settingsToUse)
    : juce::DocumentWindow (title, juce::Colour (0xff1e1e2e), juce::DocumentWindow::allButtons),
      settings (settingsToUse)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setResizeLimits (MainComponent::minimumWidth, MainComponent::minimumHeight, maximumSize, maximumSize);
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

    if (isFullScreenNow())
        juce::Desktop::getInstance().setKioskModeComponent (nullptr);
}

void MainWindow::centreFitted (int width, int height)
{
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const auto area = primary != nullptr ? primary->userArea : juce::Rectangle<int> (width, height);
    fit.place (juce::Rectangle<int> (width, height).withCentre (area.getCentre()),
               { MainComponent::minimumWidth, MainComponent::minimumHeight });
}

bool MainWindow::isFullScreenNow() const
{
    return juce::Desktop::getInstance().getKioskModeComponent() == this;
}

void MainWindow::toggleFullScreen()
{
    auto& desktop = juce::Desktop::getInstance();

    if (isFullScreenNow())
    {
        desktop.setKioskModeComponent (nullptr);
        return;
    }

    windowedBounds = getBounds();
    desktop.setKioskModeComponent (this, false);
}

bool MainWindow::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        if (! isFullScreenNow())
            return false;

        juce::Desktop::getInstance().setKioskModeComponent (nullptr);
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
