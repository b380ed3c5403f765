// The web view's set of shown inputs: which inputs some viewer has on screen, with
// several viewers, one that has not said yet, and viewers that leave.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web_shown.h"

namespace {

using camreplay::CShownInputs;

const size_t INDEX = 0x10000;
const unsigned long A = 0x480100, B = 0x480200, C = 0x480300, D = 0x480400;

std::vector<unsigned long> ShownOf(const CShownInputs& s)
{
    std::vector<unsigned long> shown;
    for (unsigned long p : {A, B, C, D})
        if (s.Shown(p))
            shown.push_back(p);
    return shown;
}

TEST(WebShownInputs, CopiesOnlyWhatSomeViewerShowsAndALeavingViewerFreesItsShare)
{
    CShownInputs s(INDEX);
    EXPECT_TRUE(ShownOf(s).empty()) << "nobody watching";

    s.Join(11);
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A, B, C, D})) << "a viewer that has not said shows all";
    ASSERT_TRUE(s.Show(11, {A, B}));
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A, B}));

    s.Join(22);
    EXPECT_EQ(ShownOf(s).size(), 4u) << "the second viewer has not said yet";
    ASSERT_TRUE(s.Show(22, {B, C}));
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A, B, C}));

    // Scrolling: the first viewer now shows C and D; B stays shown by the second.
    ASSERT_TRUE(s.Show(11, {C, D}));
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{B, C, D}));
    EXPECT_TRUE(s.ShownBy(11).Has(D));
    EXPECT_FALSE(s.ShownBy(11).Has(B));
    EXPECT_TRUE(s.ShownBy(22).Has(B));

    // A hidden tab shows nothing; its share is freed, the other viewer's stays.
    ASSERT_TRUE(s.Show(22, {}));
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{C, D}));

    s.Leave(11);
    EXPECT_TRUE(ShownOf(s).empty()) << "the one showing C and D left";
    EXPECT_FALSE(s.ShownBy(11).Has(C)) << "a viewer gone is sent nothing";
    s.Leave(11);  // twice: nothing more is freed
    ASSERT_TRUE(s.Show(22, {A}));
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A}));

    EXPECT_FALSE(s.Show(33, {B})) << "a viewer that never came shows nothing";
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A}));
    s.Join(22);  // again: it keeps what it said
    EXPECT_EQ(ShownOf(s), (std::vector<unsigned long>{A}));
    s.Leave(22);
    EXPECT_TRUE(ShownOf(s).empty());
}

TEST(WebShownInputs, ReadsOnlyAListOfInputNumbers)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned long> providers;
    } cases[] = {
        {"", true, {}},
        {"4718848", true, {4718848}},
        {"1 2,3\n4", true, {1, 2, 3, 4}},
        {"  7  ", true, {7}},
        {"4294967295", true, {4294967295UL}},
        {"4294967296", false, {}},
        {"12345678901", false, {}},
        {"-1", false, {}},
        {"1;rm", false, {}},
        {"1 2 3 4 5", false, {}},  // more than the most allowed (4)
        {"0x10", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned long> got;
        EXPECT_EQ(CShownInputs::ParseList(c.text, 4, &got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.providers) << c.text;
        }
    }
}

}  // namespace
