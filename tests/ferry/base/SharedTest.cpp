/*
 * Exercises a value handle whose copies share one immutable object, using a string and a two-part
 * path record as payloads. The single-threaded tests cover the empty handle, copying, comparison
 * by value, and moves, where the source must go back to reading as the default value. The final
 * test copies and drops one handle on eight threads at once and then reads the value through the
 * original.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ferry/base/Path.h"
#include "ferry/base/Shared.h"

using Ferry::PathAR;
using Ferry::Shared;

TEST(Shared, EmptyHandleHoldsTheDefaultValue) {
    Shared<std::string> empty;
    EXPECT_EQ(empty.get(), "");
    EXPECT_EQ(empty, Shared<std::string>(""));
    EXPECT_EQ(Shared<PathAR>()->abs, "");
}

TEST(Shared, CopiesShareOneObjectThatNoCopyCanChange) {
    Shared<PathAR> path = PathAR{"/game/a.pk4", "a.pk4"};
    Shared<PathAR> copy = path;
    EXPECT_TRUE(copy.IsSameObject(path));
    EXPECT_EQ(&copy.get(), &path.get());
    copy = PathAR{"/game/b.pk4", "b.pk4"};  // a new value is a new object
    EXPECT_EQ(path->abs, "/game/a.pk4");
    EXPECT_EQ(copy->rel, "b.pk4");
}

TEST(Shared, ComparesByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool equal, less;
    };
    for (const Case& c : {Case{"base", "base", true, false}, Case{"base", "core", false, true},
                          Case{"core", "base", false, false}, Case{"", "base", false, true}}) {
        Shared<std::string> a = c.a, b = c.b;  // separate objects even for equal texts
        EXPECT_EQ(a == b, c.equal) << c.a << " " << c.b;
        EXPECT_EQ(a != b, !c.equal) << c.a << " " << c.b;
        EXPECT_EQ(a < b, c.less) << c.a << " " << c.b;
        EXPECT_EQ(a == std::string(c.b), c.equal);
        EXPECT_EQ(a == c.b, c.equal);
    }
}

TEST(Shared, MovesAndSelfAssignmentKeepOneOwner) {
    Shared<std::string> a = "base";
    Shared<std::string> b = std::move(a);
    EXPECT_EQ(a, "");  // a moved-from handle is empty
    EXPECT_EQ(b, "base");
    // The alias names the same handle, so an assignment that let go of its object before taking
    // the new one would lose the text here.
    Shared<std::string>& alias = b;
    b = alias;
    EXPECT_EQ(b, "base");
    a = std::move(b);
    EXPECT_EQ(a, "base");
}

// Records are copied on analysis and download threads while others drop theirs.
TEST(Shared, CopiesOnManyThreadsLeaveTheValueIntact) {
    Shared<PathAR> path = PathAR{"/game/a.pk4", "a.pk4"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&path] {
            std::vector<Shared<PathAR>> copies;
            for (int i = 0; i < 10000; i++) {
                copies.push_back(path);
                // The copy just pushed is dropped again for i = 0, 3, ... 9999, which makes 3334
                // early drops per thread; the other 6666 copies go when the vector is destroyed.
                if (i % 3 == 0)
                    copies.pop_back();
            }
        });
    // The threads hold path by reference, so they must all end before it is read below and
    // destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(path->abs, "/game/a.pk4");
}
