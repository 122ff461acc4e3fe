// Findings are counted by operation and message, whatever the argument of
// the one case held.

#include "kit/operations.h"

#include <gtest/gtest.h>

namespace {

using namespace kvrobust;

TEST(Findings, AreCountedByOperationAndMessageWhateverTheArgumentHolds)
{
    // The arguments inside the texts hold a colon, as in "(a: b)", or an unbalanced parenthesis,
    // as in "(x (y)", and one text ends in a detail, "(0001)". A key cut out of such a text could
    // break at the wrong place, so Add gets the operation and message apart from it.
    const struct {
        FindingKind kind;
        const char* pszOperation;
        const char* pszMessage;
        const char* pszText;
    } cases[] = {
        {FindingKind::WrittenOnFailure, "GetScannerByFriendlyName2", "failure wrote the record",
         "GetScannerByFriendlyName2(a: b) -> 0x80004005: failure wrote the record"},
        {FindingKind::WrittenOnFailure, "GetScannerByFriendlyName2", "failure wrote the record",
         "GetScannerByFriendlyName2(x (y) -> 0x80004005: failure wrote the record"},
        {FindingKind::WrongAnswer, "EnumerateScanners2", "one instance key listed twice",
         "EnumerateScanners2(all) -> 0x00000000: one instance key listed twice (0001)"},
        {FindingKind::Status, "GetContextIDByIndex", "undocumented status",
         "GetContextIDByIndex(: () -> 0x80070005: undocumented status"},
    };
    Findings findings;
    for (const auto& c : cases) findings.Add(c.kind, c.pszOperation, c.pszMessage, c.pszText);

    // The first two cases differ only in their argument, so they share one key with a count of 2:
    // four findings, three keys.
    const std::map<std::string, size_t> expected = {
        {"GetScannerByFriendlyName2: failure wrote the record", 2},
        {"EnumerateScanners2: one instance key listed twice", 1},
        {"GetContextIDByIndex: undocumented status", 1},
    };
    EXPECT_EQ(expected, findings.CountsByKey());
    EXPECT_EQ(4u, findings.Count());
    EXPECT_EQ(2u, findings.Count(FindingKind::WrittenOnFailure));
    EXPECT_EQ(1u, findings.Count(FindingKind::WrongAnswer));
    EXPECT_EQ(1u, findings.Count(FindingKind::Status));
    EXPECT_EQ(0u, findings.Count(FindingKind::Unterminated));

    // Both findings under the shared key are kept, each with its own text, in the order they were
    // added. The size is asserted first because the loop indexes cases by position.
    const std::vector<Findings::Kept> kept = findings.Take();
    ASSERT_EQ(std::size(cases), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(std::string(cases[i].pszOperation) + ": " + cases[i].pszMessage, kept[i].key);
        EXPECT_EQ(cases[i].pszText, kept[i].text);
    }
    // Taken, the counts start again.
    EXPECT_EQ(0u, findings.Count());
    // The counts by key must empty along with the total.
    EXPECT_TRUE(findings.CountsByKey().empty());
}

}  // namespace
