/*
 * Spawns an executable with childSwitch as its one argument and reads the verdict from its exit
 * status alone, so parent and child share no pipe or memory. ask() blocks its calling thread while
 * it polls for that status. runChild() supplies the status, so its return value must become the
 * child's exit code.
 */
#include "Platform/JackServerProbe.h"

#include "Platform/LibJack.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ko::platform
{
JackServerProbe::Answer JackServerProbe::ask (const juce::File& executable, int timeoutMs)
{
    auto path = executable.getFullPathName().toStdString();
    std::string argument (childSwitch);
    char* const argv[] = { path.data(), argument.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    // The child starts with no signal blocked, whatever this thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none;
    sigemptyset (&none);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t child = 0;
    // Failure comes back as a non-zero error number, not as -1 with errno.
    const int failed = posix_spawn (&child, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);
    if (failed != 0)
        return Answer::notAsked;

    // A negative timeout counts as 0, which still polls the child once.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (;;)
    {
        int status = 0;
        const auto ended = ::waitpid (child, &status, WNOHANG);
        // A child ended by a signal counts as noAnswer, just like exit status 1.
        if (ended == child)
            return WIFEXITED (status) && WEXITSTATUS (status) == 0 ? Answer::answers : Answer::noAnswer;
        if (ended < 0)
            return Answer::notAsked;
        if (juce::Time::getMillisecondCounter() >= deadline)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);
    return Answer::noAnswer;
}

int JackServerProbe::runChild()
{
    const auto& jack = LibJack::get();
    if (jack.open == nullptr || jack.close == nullptr)
        return 1;

    jack.quietenMessages();

    jack_status_t status {};
    // Without JackNoStartServer, libjack could start a server itself and the probe would then find
    // that one.
    auto* client = jack.open ("KO Stagebay probe", JackNoStartServer, &status);
    if (client == nullptr)
        return 1;

    jack.close (client);
    return 0;
}
} // namespace ko::platform
