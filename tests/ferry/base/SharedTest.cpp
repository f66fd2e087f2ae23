#include <gtest/gtest.h>

#include <string>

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
