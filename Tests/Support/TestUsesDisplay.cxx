// Linked into a test program whose tests use an X display: it runs them on one of its own.
namespace ko::test
{
extern const bool programUsesDisplay = true;
} // namespace ko::test
