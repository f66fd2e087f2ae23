#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "ferry/base/UniqueFd.h"

using Ferry::UniqueFd;

namespace {

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int OpenNull() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
    int raw = OpenNull();
    {
        UniqueFd fd(raw);
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    // Assigning over a holder closes what it held; release() gives the descriptor up.
    int first = OpenNull(), second = OpenNull();
    UniqueFd holder(first);
    holder = UniqueFd(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_EQ(holder.release(), second);
    EXPECT_FALSE(holder);
    EXPECT_TRUE(IsOpen(second));
    close(second);
}

TEST(UniqueFd, CloseReportsTheResultAndEmptiesTheHolder) {
    UniqueFd fd(OpenNull());
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.Close(), 0);  // nothing held, nothing closed
    // A descriptor that is no longer open shows as close's failure.
    int raw = OpenNull();
    close(raw);
    UniqueFd stale(raw);
    EXPECT_EQ(stale.Close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
