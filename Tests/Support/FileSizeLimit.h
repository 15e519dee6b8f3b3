#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <sys/resource.h>

namespace ko::test
{
/** While it exists, a file this process writes cannot grow past `bytes`: a write beyond
    fails (EFBIG, the signal it would raise ignored), as a write fails on a full disk. */
class FileSizeLimit
{
public:
    explicit FileSizeLimit (juce::int64 bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &saved);
        previous = std::signal (SIGXFSZ, SIG_IGN);
        const rlimit limit { (rlim_t) bytes, saved.rlim_max };
        ::setrlimit (RLIMIT_FSIZE, &limit);
    }

    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previous);
    }

    FileSizeLimit (const FileSizeLimit&) = delete;
    FileSizeLimit& operator= (const FileSizeLimit&) = delete;

private:
    rlimit saved {};
    void (*previous) (int) = nullptr;
};
} // namespace ko::test
