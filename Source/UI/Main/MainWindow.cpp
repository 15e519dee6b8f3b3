#include "UI/Main/MainWindow.h"

namespace ko
{
MainWindow::MainWindow (const juce::String& title, juce::ApplicationProperties* settingsToUse)
    : juce::DocumentWindow (title, juce::Colour (0xff1e1e2e), juce::DocumentWindow::allButtons),
      settings (settingsToUse)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
}

MainWindow::~MainWindow()
{
    // The bounds are kept for people and tools; nothing reads them back at start.
    if (settings != nullptr)
        if (auto* file = settings->getUserSettings())
            file->setValue ("mainWindowBounds", getBounds().toString());
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace ko
