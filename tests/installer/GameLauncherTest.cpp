// Play on the finished page: the game's executable started detached, with no shell in between.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "actions/Actions.h"
#include "installer/PlatformFixtures.h"
#include "platform/ExecutablePath.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

namespace {

// A game that writes down how it was started: its $0, its argument count, its working directory,
// its session and its own process id.
const char GAME_SCRIPT[] =
    "#!/bin/sh\n"
    "{ printf '%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$(pwd)\"; cut -d' ' -f6 /proc/$$/stat; echo $$; } >played.tmp\n"
    "mv played.tmp played.txt\n";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class GameLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        _previous = fs::current_path().string();
        // Every character a shell would act on, in the install directory's name.
        dir = fs::canonical(_temp.path()).string() + "/Games $(touch pwned); `touch pwned2` & \"x\"";
        fs::create_directories(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(_previous.c_str()), 0); }

    std::string dir;

private:
    ScopedTempDir _temp;
    std::string _previous;
};

TEST_F(GameLauncher, StartsTheGameDetachedWithoutAShell) {
    WriteExecutable(dir + "/gloamreach.x86", "#!/bin/sh\ntouch wrong-build\n");
    WriteExecutable(dir + "/gloamreach.x64", GAME_SCRIPT);
    Actions::PlayGame();
    ASSERT_TRUE(WaitForFile(dir + "/played.txt", 10));
    const std::vector<std::string> lines = Lines(ReadFile(dir + "/played.txt"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], dir + "/gloamreach.x64");
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(lines[2], dir);
    // A session of its own: the game is its leader.
    EXPECT_EQ(lines[3], lines[4]);
    EXPECT_NE(lines[3], std::to_string(getsid(0)));
    for (const char* trace : {"pwned", "pwned2", "wrong-build"}) {
        EXPECT_FALSE(fs::exists(dir + "/" + trace)) << trace;
        EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / trace)) << trace;
    }
}

TEST_F(GameLauncher, RefusesWhatCannotStart) {
    EXPECT_EQ(ErrorOf([] { Actions::PlayGame(); }), "Cannot find any GLR executable");
    WriteFile(dir + "/gloamreach.x64", "not executable");
    EXPECT_EQ(ErrorOf([] { Actions::PlayGame(); }),
              "Cannot start \"" + dir + "/gloamreach.x64\" (error 13: Permission denied)");
}

}  // namespace
