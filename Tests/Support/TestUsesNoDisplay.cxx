// Linked into a test program whose tests use no X display: it opens no connection at all.
namespace ko::test
{
extern const bool programUsesDisplay = false;
} // namespace ko::test
