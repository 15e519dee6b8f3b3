#include "Platform/DesktopOpen.h"

#include "Platform/ChildLauncher.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ko::platform
{

juce::File findDesktopOpener()
{
    const char* path = std::getenv ("PATH");
    if (path == nullptr)
        return {};

    for (const auto& folder : juce::StringArray::fromTokens (juce::String::fromUTF8 (path), ":", ""))
    {
        // An empty or relative entry would make the answer depend on the working folder.
        if (! juce::File::isAbsolutePath (folder))
            continue;
        const auto candidate = juce::File (folder).getChildFile ("xdg-open");
        if (candidate.existsAsFile() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool openWithDesktop (const juce::String& urlOrPath)
{
    if (urlOrPath.isEmpty() || urlOrPath.startsWithChar ('-'))
    {
        juce::Logger::writeToLog ("[Desktop] refused to open \"" + urlOrPath + "\": not an address or a path");
        return false;
    }

    const auto opener = findDesktopOpener();
    if (opener == juce::File())
    {
        juce::Logger::writeToLog ("[Desktop] xdg-open is not installed; cannot open " + urlOrPath);
        return false;
    }

    const pid_t pid = launchChild ({ opener.getFullPathName().toStdString(), urlOrPath.toStdString() });
    if (pid <= 0)
    {
        juce::Logger::writeToLog ("[Desktop] could not start " + opener.getFullPathName());
        return false;
    }

    // xdg-open may hand over to a browser that runs for as long as the user keeps it:
    // wait for it off the caller's thread so no zombie is left behind either way.
    std::thread ([pid] {
        int status = 0;
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();
    return true;
}

bool revealFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
    {
        juce::Logger::writeToLog ("[Desktop] cannot show " + folder.getFullPathName() + ": no such folder");
        return false;
    }
    return openWithDesktop (folder.getFullPathName());
}

} // namespace ko::platform
