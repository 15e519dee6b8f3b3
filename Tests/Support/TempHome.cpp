#include "Support/TempHome.h"

#include <cstdlib>
#include <stdexcept>

namespace ko::test
{
namespace
{
juce::File makeTemporaryFolder()
{
    const char* tmp = std::getenv ("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/ko-home-XXXXXX";

    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot create a temporary home under " + pattern);

    return juce::File (pattern);
}
} // namespace

TempHome::TempHome()
    : rootFolder (makeTemporaryFolder())
{
    rootFolder.getChildFile ("Desktop").createDirectory();
    rootFolder.getChildFile (".config").createDirectory();
    rootFolder.getChildFile (".local/share").createDirectory();
    rootFolder.getChildFile (".cache").createDirectory();

    // Pin the desktop the way a desktop session does, so every reader of the
    // XDG user folders (JUCE, xdg-user-dir) agrees on <root>/Desktop.
    rootFolder.getChildFile (".config/user-dirs.dirs").replaceWithText ("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");

    for (const auto& entry : environment())
    {
        const auto equals = entry.find ('=');
        const auto name = entry.substr (0, equals);

        const char* old = std::getenv (name.c_str());
        previousValues.emplace_back (name, old != nullptr ? std::optional<std::string> (old) : std::nullopt);
        ::setenv (name.c_str(), entry.c_str() + equals + 1, 1);
    }
}

TempHome::~TempHome()
{
    for (auto it = previousValues.rbegin(); it != previousValues.rend(); ++it)
    {
        if (it->second.has_value())
            ::setenv (it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv (it->first.c_str());
    }

    rootFolder.deleteRecursively();
}

juce::File TempHome::desktop() const
{
    return rootFolder.getChildFile ("Desktop");
}

juce::File TempHome::settingsFile() const
{
    return rootFolder.getChildFile (".config/Corradine/KOStagebay/KOStagebay.settings");
}

juce::File TempHome::logFolder() const
{
    return desktop().getChildFile ("KO Stagebay Logs");
}

std::vector<std::string> TempHome::environment() const
{
    const auto path
        = [this] (const char* relative) { return rootFolder.getChildFile (relative).getFullPathName().toStdString(); };

    return { "HOME=" + rootFolder.getFullPathName().toStdString(), "XDG_CONFIG_HOME=" + path (".config"),
             "XDG_DATA_HOME=" + path (".local/share"), "XDG_CACHE_HOME=" + path (".cache") };
}
} // namespace ko::test
