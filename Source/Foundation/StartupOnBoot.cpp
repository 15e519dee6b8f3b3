#include "Foundation/StartupOnBoot.h"

#include "Platform/ProcessTable.h"

#include <unistd.h>

namespace ko::StartupOnBoot
{
juce::File getEntryFile()
{
    const auto configHome = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    const auto base = configHome.isNotEmpty() && juce::File::isAbsolutePath (configHome) ? juce::File (configHome)
                                                                                         : juce::File ("~/.config");

    return base.getChildFile ("autostart").getChildFile (juce::String (applicationId) + ".desktop");
}

bool isEnabled()
{
    return getEntryFile().existsAsFile();
}

void setEnabled (bool enabled)
{
    const auto entry = getEntryFile();

    if (! enabled)
    {
        entry.deleteFile();
        return;
    }

    entry.getParentDirectory().createDirectory();
    if (! entry.replaceWithText (entryText (currentExecutablePath()), false, false, "\n"))
        entry.deleteFile();
}

juce::String entryText (const juce::String& executablePath)
{
    juce::StringArray lines;
    lines.add ("[Desktop Entry]");
    lines.add ("Type=Application");
    lines.add ("Version=1.0");
    lines.add ("Name=Corradine Stagebay");
    lines.add ("Exec=" + quoteExecArgument (executablePath));
    lines.add ("Terminal=false");
    lines.add ("X-GNOME-Autostart-enabled=true");
    return lines.joinIntoString ("\n") + "\n";
}

juce::String quoteExecArgument (const juce::String& argument)
{
    // Two layers: the quoting rule of the Exec key inside, the escapes of every string
    // value outside. A literal backslash therefore ends up as four.
    juce::String quoted ("\"");
    for (auto c : argument)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted << '\\';
        quoted << c;
    }
    quoted << '"';

    juce::String value;
    for (auto c : quoted)
    {
        switch (c)
        {
            case '\\':
                value << "\\\\";
                break;
            case '\n':
                value << "\\n";
                break;
            case '\t':
                value << "\\t";
                break;
            case '\r':
                value << "\\r";
                break;
            case '%':
                value << "%%";
                break;
            default:
                value << c;
                break;
        }
    }
    return value;
}

juce::String currentExecutablePath()
{
    // /proc/self/exe, not argv[0]: a start through PATH or a relative path must still
    // name the real binary, and an update that replaced it keeps the same path.
    if (const auto self = platform::describe ((int) ::getpid()); self && self->executablePath.isNotEmpty())
        return platform::withoutDeletedMarker (self->executablePath);

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
}
} // namespace ko::StartupOnBoot
