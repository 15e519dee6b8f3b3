#include "Foundation/CrashRecorder.h"

#include "Foundation/SehGuard.h"

#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cstring>
#include <ctime>
#include <exception>

namespace ko::CrashRecorder
{
namespace
{
    // Prepared at install time: a signal handler may not allocate or take locks.
    char appLogPath[4096] {};
    char crashLogPath[4096] {};
    char monthNames[12][32] {};
    long utcOffsetSeconds = 0;

    void copyInto (char* dest, std::size_t capacity, const juce::String& text)
    {
        const auto utf8 = text.toRawUTF8();
        std::strncpy (dest, utf8, capacity - 1);
        dest[capacity - 1] = 0;
    }

    // A tiny append-only text buffer on the stack.
    struct Line
    {
        char text[512] {};
        std::size_t length = 0;

        void add (const char* s)
        {
            while (*s != 0 && length < sizeof (text) - 1)
                text[length++] = *s++;
        }

        void addNumber (long value, int minDigits = 1)
        {
            char digits[24];
            int n = 0;
            const bool negative = value < 0;
            unsigned long v = negative ? (unsigned long) -value : (unsigned long) value;
            do
            {
                digits[n++] = (char) ('0' + (v % 10));
                v /= 10;
            } while (v != 0 && n < 23);
            while (n < minDigits && n < 23)
                digits[n++] = '0';
            if (negative)
                add ("-");
            while (n > 0 && length < sizeof (text) - 1)
                text[length++] = digits[--n];
        }
    };

    // Civil date from days since 1970-01-01 (proleptic Gregorian), no library calls.
    void civilFromDays (long z, long& year, unsigned& month, unsigned& day)
    {
        z += 719468;
        const long era = (z >= 0 ? z : z - 146096) / 146097;
        const unsigned doe = (unsigned) (z - era * 146097);
        const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long y = (long) yoe + era * 400;
        const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const unsigned mp = (5 * doy + 2) / 153;
        day = doy - (153 * mp + 2) / 5 + 1;
        month = mp < 10 ? mp + 3 : mp - 9;
        year = y + (month <= 2 ? 1 : 0);
    }

    // The same form as the rest of the log's stamps: "17 Dec 2026 2:12:11".
    void addTimeText (Line& line)
    {
        timespec now {};
        clock_gettime (CLOCK_REALTIME, &now);
        const long local = (long) now.tv_sec + utcOffsetSeconds;
        long days = local / 86400;
        long secondsOfDay = local % 86400;
        if (secondsOfDay < 0)
        {
            secondsOfDay += 86400;
            --days;
        }

        long year = 0;
        unsigned month = 1, day = 1;
        civilFromDays (days, year, month, day);

        line.addNumber ((long) day);
        line.add (" ");
        line.add (monthNames[month - 1]);
        line.add (" ");
        line.addNumber (year);
        line.add (" ");
        line.addNumber (secondsOfDay / 3600);
        line.add (":");
        line.addNumber ((secondsOfDay / 60) % 60, 2);
        line.add (":");
        line.addNumber (secondsOfDay % 60, 2);
    }

    void writeAll (int fd, const char* data, std::size_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, size);
            if (written <= 0)
                return;
            data += written;
            size -= (std::size_t) written;
        }
    }

    void writeLine (int fd, const Line& line) { writeAll (fd, line.text, line.length); }

    void writeBacktrace (int fd)
    {
        void* frames[128];
        const int count = backtrace (frames, 128);
        backtrace_symbols_fd (frames, count, fd);
    }

    // One crash entry: a header, the stack, a trailer; opened and closed right here.
    void writeRecord (const char* path, int modeFlag, const Line& header, const char* trailer)
    {
        if (path[0] == 0)
            return;

        const int fd = ::open (path, O_WRONLY | O_CREAT | O_CLOEXEC | modeFlag, 0644);
        if (fd < 0)
            return;

        writeLine (fd, header);
        writeBacktrace (fd);
        writeAll (fd, trailer, std::strlen (trailer));
        ::close (fd);
    }

    // The thread writing a record right now, 0 when none is. A fault inside the handler
    // (the stack walk meets a torn-down library at exit) enters it again on the same
    // thread: without this the nested entries would append record after record, each cut
    // short by the next, until the process ends.
    std::atomic<long> recordingThread { 0 };
    std::atomic<bool> crashRecordWritten { false };
    Line crashHeader;

    void writeNote (const char* path, int modeFlag, const char* text)
    {
        if (path[0] == 0)
            return;
        const int fd = ::open (path, O_WRONLY | O_CREAT | O_CLOEXEC | modeFlag, 0644);
        if (fd < 0)
            return;
        writeAll (fd, text, std::strlen (text));
        ::close (fd);
    }

    void onTerminate()
    {
        juce::Logger::writeToLog ("==== std::terminate called ====");
        onApplicationCrash (nullptr);
        std::abort();
    }
} // namespace

void onApplicationCrash (void*)
{
    const long self = (long) ::syscall (SYS_gettid);
    long idle = 0;
    if (! recordingThread.compare_exchange_strong (idle, self))
    {
        if (idle != self)
        {
            // Another thread crashed meanwhile: the first record is written whole and the
            // process ends when it is.
            for (;;)
                ::pause();
        }

        // The handler itself faulted: close the record it had begun, leave the next start
        // its crash record, and end as the handler would have.
        writeNote (appLogPath, O_APPEND, "\r\n(the stack could not be read)\r\n");
        if (! crashRecordWritten.load())
            writeNote (crashLogPath, O_TRUNC, crashHeader.text);
        ::kill (::getpid(), SIGKILL);
        ::_exit (1);
    }

    Line stamp;
    addTimeText (stamp);

    // Ready before the first stack walk, so that a fault inside it can still leave the
    // next start its record.
    crashHeader = Line {};
    crashHeader.add ("Crashed at ");
    crashHeader.add (stamp.text);
    crashHeader.add ("\r\n\r\n");

    Line logHeader;
    logHeader.add ("==== FATAL CRASH at ");
    logHeader.add (stamp.text);
    logHeader.add (" ====\r\nBacktrace:\n");
    writeRecord (appLogPath, O_APPEND, logHeader, "\r\n");

    writeNote (crashLogPath, O_TRUNC, crashHeader.text);
    crashRecordWritten.store (true);
    writeRecord (crashLogPath, O_APPEND, Line {}, "");

    recordingThread.store (0);
}

void install (const juce::File& logFolder, const juce::String& crashRecordName)
{
    copyInto (appLogPath, sizeof (appLogPath), logFolder.getChildFile ("app.log").getFullPathName());
    copyInto (crashLogPath, sizeof (crashLogPath), logFolder.getChildFile (crashRecordName).getFullPathName());

    static const char* const englishMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    for (int i = 0; i < 12; ++i)
        copyInto (monthNames[i], sizeof (monthNames[i]), juce::translate (englishMonths[i]));

    const std::time_t now = std::time (nullptr);
    std::tm local {};
    localtime_r (&now, &local);
    utcOffsetSeconds = local.tm_gmtoff;

    // The first backtrace() loads the unwinder, which allocates: do it now, not in the handler.
    void* frames[4];
    backtrace (frames, 4);

    juce::SystemStats::setApplicationCrashHandler (onApplicationCrash);
    std::set_terminate (onTerminate);

    // A stack overflow leaves no stack to run a handler on: the installing thread (the
    // message thread, whose parsers and callbacks recurse deepest) gets an alternate
    // stack, and the handlers JUCE just installed are told to use it. Without that the
    // kernel kills the process with no record at all.
    SehGuard::ensureAlternateStackForThisThread();
    for (const int signal : { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS })
    {
        struct sigaction action {};
        if (sigaction (signal, nullptr, &action) == 0 && (action.sa_flags & SA_ONSTACK) == 0)
        {
            action.sa_flags |= SA_ONSTACK;
            sigaction (signal, &action, nullptr);
        }
    }
}

std::optional<juce::String> takePreviousCrashRecord (const juce::File& logFolder)
{
    const auto record = logFolder.getChildFile ("crash.log");
    if (! record.existsAsFile())
        return std::nullopt;

    const auto text = record.loadFileAsString();
    record.deleteFile();
    return text;
}
} // namespace ko::CrashRecorder
