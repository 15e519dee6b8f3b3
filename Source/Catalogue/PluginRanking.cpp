#include "Catalogue/PluginRanking.h"

namespace ko
{
namespace
{
using Chars = juce::String::CharPointerType;

// A run of code points inside the query: where it starts and how many there are.
struct Word
{
    Chars start;
    int length = 0;
};

bool startsWithIgnoringCase (Chars text, Word word) noexcept
{
    return text.compareIgnoreCaseUpTo (word.start, word.length) == 0;
}

// Code-point index of the first occurrence of word in text, -1 when there is none.
int indexOfIgnoringCase (Chars text, Word word) noexcept
{
    for (int index = 0;; ++index)
    {
        if (startsWithIgnoringCase (text, word))
            return index;
        if (text.getAndAdvance() == 0)
            return -1;
    }
}

PluginSearchRank matchAt (int tier, int position) noexcept
{
    return { true, tier, position };
}

// Words are separated by U+0020 alone; a word made only of other white space (a lone tab)
// is no word. Calls visit (word) for each; stops early when visit returns false.
template <typename Visitor> int forEachWord (Chars query, Visitor&& visit)
{
    int count = 0;
    while (! query.isEmpty())
    {
        while (*query == ' ')
            ++query;

        Word word { query, 0 };
        bool onlyWhiteSpace = true;
        for (; ! query.isEmpty() && *query != ' '; ++query, ++word.length)
            onlyWhiteSpace = onlyWhiteSpace && juce::CharacterFunctions::isWhitespace (*query);

        if (word.length == 0 || onlyWhiteSpace)
            continue;

        ++count;
        if (! visit (word))
            return -1;
    }
    return count;
}
} // namespace

PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const juce::String& query)
{
    const auto trimmed = query.trim();
    if (trimmed.isEmpty())
        return matchAt (0, 0);

    const Word whole { trimmed.getCharPointer(), trimmed.length() };
    const auto name = plugin.name.getCharPointer();
    const auto maker = plugin.manufacturerName.getCharPointer();

    if (startsWithIgnoringCase (name, whole))
        return matchAt (0, 0);

    if (startsWithIgnoringCase (maker, whole))
        return matchAt (1, PluginSearchRank::outsideName);

    if (const auto index = indexOfIgnoringCase (name, whole); index >= 0)
        return matchAt (2, index);

    if (indexOfIgnoringCase (maker, whole) >= 0)
        return matchAt (3, PluginSearchRank::outsideName);

    // Every word must occur in the name or the manufacturer. No word holds a blank, so
    // looking in each alone is the same as looking in name + " " + manufacturer.
    int position = PluginSearchRank::outsideName;
    const auto words = forEachWord (whole.start,
                                    [&] (Word word)
                                    {
                                        const auto inName = indexOfIgnoringCase (name, word);
                                        if (inName >= 0)
                                        {
                                            position = juce::jmin (position, inName);
                                            return true;
                                        }
                                        return indexOfIgnoringCase (maker, word) >= 0;
                                    });

    if (words < 2)
        return {};

    return matchAt (4, position);
}
} // namespace ko
