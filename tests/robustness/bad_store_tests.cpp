// Every operation on stores whose values have any type, size and content.

#include "robustness/robustness_test.h"

#include <cwchar>

namespace {

using namespace kvrobust;

constexpr unsigned kStores = 30;

class BadStores : public RobustnessTest {};

}  // namespace

TEST_F(BadStores, EveryOperationOnMalformedStoresAnswersAsDocumented)
{
    unsigned cCalls = 0, cListing = 0;
    for (unsigned uSeed = 1; uSeed <= kStores; ++uSeed) {
        SCOPED_TRACE("store seed " + std::to_string(uSeed));
        GeneratorOptions options;
        options.bWideKeyNames = true;
        const GeneratedStore store = GenerateStore(uSeed, Drivers(), options);
        WriteStore(store);
        CComPtr<IKVScnMgr7> pMgr = NewManager();
        ASSERT_TRUE(pMgr);
        OperationInputs inputs = store.inputs;
        AddListedRecords(pMgr.get(), &inputs);
        // Whether any of the malformed devices made it into the listing.
        bool bListed = false;
        for (size_t i = store.inputs.records.size(); i < inputs.records.size(); ++i)
            bListed |= std::wcsncmp(inputs.records[i].wszFriendlyName, L"Scanner ", 8) == 0;
        cListing += bListed;
        // The store does not change while it is walked, and the well-formed
        // device after the keys a narrow walk cannot carry is listed.
        AnswerRules rules;
        rules.bDistinctIndices = true;
        rules.requiredFriendlyNames = store.requiredFriendlyNames;
        Findings findings;
        cCalls += RunEveryOperation(pMgr.get(), inputs, rules, &findings);
        ExpectNoFindings(&findings);
    }
    EXPECT_GT(cCalls, kStores * OperationNames().size());
    // Malformed, not hopeless: some stores still list devices, so the
    // operations on records ran on real ones too.
    EXPECT_GT(cListing, kStores / 5);
    EXPECT_LT(cListing, kStores);
}

TEST_F(BadStores, GeneratedStoresHoldEveryShapeOfValue)
{
    // The generator is only worth its stores if they reach the readers'
    // edges: values at and around the 260-byte buffer, without terminators,
    // of non-string types, and key names a record cannot carry.
    bool bAt259 = false, bAt260 = false, bAt261 = false, bLong = false, bUnterminated = false, bBinary = false,
         bLongName = false, bEmpty = false;
    for (unsigned uSeed = 1; uSeed <= kStores; ++uSeed) {
        for (const kvtest::StoredDevice& d : GenerateStore(uSeed, Drivers()).devices) {
            bLongName |= d.index.size() > 4;
            for (const kvtest::RawValue& v : d.raw) {
                bAt259 |= v.bytes.size() == 259;
                bAt260 |= v.bytes.size() == 260;
                bAt261 |= v.bytes.size() == 261;
                bLong |= v.bytes.size() > 1000;
                bEmpty |= v.bytes.empty();
                bUnterminated |= !v.bytes.empty() && v.bytes.back() != '\0';
                bBinary |= v.dwType == REG_BINARY || v.dwType == REG_DWORD || v.dwType == REG_NONE;
            }
        }
    }
    EXPECT_TRUE(bAt259 && bAt260 && bAt261 && bLong && bEmpty && bUnterminated && bBinary && bLongName);
}
