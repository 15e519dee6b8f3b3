#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
class AudioEngine;
class AudioSettingsComponent;

/** The one settings window of the process. Message thread only. */
namespace SettingsWindow
{
/** Opens the settings window, or closes it when it is open (its bounds are saved first).
    Without an engine nothing opens: the refusal is logged and shown through `showRefusal`
    when given. The two functions are handed to the window's content. */
void toggle (AudioEngine* engine, std::function<void()> onPreferencesChanged, std::function<void()> onHelp,
             std::function<void (const juce::MessageBoxOptions&)> showRefusal = {});

/** Opens it only when it is closed (never closes it), then shows its "Plugins" tab. */
void openOnPluginsTab (AudioEngine* engine, std::function<void()> onPreferencesChanged,
                       std::function<void()> onHelp,
                       std::function<void (const juce::MessageBoxOptions&)> showRefusal = {});

bool isOpen();
/** Closes it as its close button does; nothing when it is closed. */
void close();
/** The open window, or null. */
juce::DocumentWindow* window();
/** The open window's content, or null. */
AudioSettingsComponent* content();

} // namespace SettingsWindow
} // namespace ko
