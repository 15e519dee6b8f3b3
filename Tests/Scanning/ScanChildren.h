#pragma once

#include "Platform/ProcessTable.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko::test
{
// Every child process of this process that /proc lists, zombies included.
inline std::vector<int> childrenOfThisProcess()
{
    std::vector<int> children;
    for (int pid : ko::platform::listAllPids())
        if (const auto info = ko::platform::describe (pid); info && info->parentPid == (int) ::getpid())
            children.push_back (pid);
    return children;
}

// Points TMPDIR at a fresh folder while it lives, so the test sees every pipe folder a
// coordinator makes and nothing of anybody else's. Make and destroy it on one thread.
class ScopedTempDir
{
public:
    ScopedTempDir()
    {
        if (const char* old = std::getenv ("TMPDIR"))
            previous = old;
        folder = juce::File ("/tmp").getNonexistentChildFile ("ko-scan-test-", "", false);
        folder.createDirectory();
        ::setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedTempDir()
    {
        if (previous.empty())
            ::unsetenv ("TMPDIR");
        else
            ::setenv ("TMPDIR", previous.c_str(), 1);
        folder.deleteRecursively();
    }

    juce::File get() const { return folder; }

    // Whatever is left in the folder, recursively.
    juce::Array<juce::File> leftovers() const
    {
        return folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*");
    }

private:
    juce::File folder;
    std::string previous;
};

template <typename Condition> bool waitUntil (Condition&& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace ko::test
