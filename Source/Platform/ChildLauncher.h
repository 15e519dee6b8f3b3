#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace ko::platform
{

/** Starts a program as a child of this process and returns its pid, or -1 when it
    could not be created.

    arguments[0] is the program's full path (no PATH search). The child gets
    /dev/null as stdin, stdout and stderr, every other inherited descriptor is
    closed, its signal mask is emptied and every signal disposition is reset to
    the default before exec: a child of the host must hold none of the host's
    files, sockets or audio devices, and must be killable like any process.
    The environment is inherited. A program that fails to exec exits with 127.

    The caller owns the pid and must reap it (killAndReap). */
pid_t launchChild (const std::vector<std::string>& arguments);

/** SIGKILL, then a blocking waitpid of that pid only. Safe on a pid that has
    already exited (it is reaped) and does nothing for pid <= 0. */
void killAndReap (pid_t pid);

/** Creates a new folder only this user can enter (mode 0700) under the
    temporary folder ($TMPDIR when it is an absolute path without blanks, else
    /tmp), named prefix plus six random characters. Returns a default File on
    failure. The name holds no blank, so a path inside it can travel as one
    command-line token. */
juce::File makePrivateFolder (const juce::String& prefix);

/** The folder makePrivateFolder creates its folders in. */
juce::File privateFolderBase();

} // namespace ko::platform
