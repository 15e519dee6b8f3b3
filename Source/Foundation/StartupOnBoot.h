#pragma once

#include <juce_core/juce_core.h>

namespace ko::StartupOnBoot
{
/** Names the autostart entry and fills its desktop-file identity. */
constexpr const char* applicationId = "com.corradine.kostagebay";

/** The desktop session's autostart entry of the host: "<id>.desktop" in the
    "autostart" folder of $XDG_CONFIG_HOME (~/.config when that is unset, empty or
    relative). Its existence is the launch-at-login setting. */
juce::File getEntryFile();

/** True when the autostart entry exists as a file. */
bool isEnabled();

/** True writes the autostart entry naming the running executable (creating its folder
    when missing); false deletes it. A failure is silent: an entry that cannot be
    written completely is removed, so the switch reads as off afterwards. */
void setEnabled (bool enabled);

/** The entry's text for the given executable. */
juce::String entryText (const juce::String& executablePath);

/** One Exec argument as the Desktop Entry rules want it: in double quotes, with '"',
    '`', '$' and '\' escaped by a backslash, every backslash then escaped again for
    the string value, '%' doubled and line breaks and tabs written as escapes. */
juce::String quoteExecArgument (const juce::String& argument);

/** The path of the running executable as the kernel knows it, without the marker
    of a binary replaced on disk. */
juce::String currentExecutablePath();
} // namespace ko::StartupOnBoot
