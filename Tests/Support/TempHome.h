#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ko::test
{
// A fresh home folder for the lifetime of the object. HOME and the XDG base
// variables point into it, so nothing a test does reaches the real user's
// settings, logs or caches. The previous values come back, and the folder is
// deleted, when it goes out of scope. Instances nest (last made, first undone);
// make and destroy them on one thread, since setenv is not thread-safe.
class TempHome
{
public:
    TempHome();
    ~TempHome();

    TempHome (const TempHome&) = delete;
    TempHome& operator= (const TempHome&) = delete;

    juce::File root() const { return rootFolder; }

    // <root>/Desktop: also what JUCE's userDesktopDirectory resolves to.
    juce::File desktop() const;

    // <root>/.config/Corradine/KOStagebay/KOStagebay.settings
    juce::File settingsFile() const;

    // <desktop>/KO Stagebay Logs
    juce::File logFolder() const;

    // "NAME=value" entries (HOME and the XDG variables) for a child process
    // that must live in this home, e.g. through Subprocess.
    std::vector<std::string> environment() const;

private:
    juce::File rootFolder;
    std::vector<std::pair<std::string, std::optional<std::string>>> previousValues;
};
} // namespace ko::test
