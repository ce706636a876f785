// Which file a restart starts: the AppImage only when the program really runs from its mount.
#include "shell/restart.h"

#include <gtest/gtest.h>

namespace {

TEST(Restart, InstallationPath) {
    struct Case {
        std::string appimage, exe, temp, want;
    };
    const Case cases[] = {
        {"", "/usr/bin/tovrana", "/tmp", "/usr/bin/tovrana"},
        {"/home/u/Tovrana.AppImage", "/tmp/.mount_Ab12/usr/bin/tovrana", "/tmp",
         "/home/u/Tovrana.AppImage"},
        {"/home/u/Tovrana.AppImage", "/var/tmp/.mount_Ab12/usr/bin/tovrana", "/var/tmp/",
         "/home/u/Tovrana.AppImage"},
        // A variable inherited from another program does not redirect the restart.
        {"/home/u/Other.AppImage", "/usr/bin/tovrana", "/tmp", "/usr/bin/tovrana"},
        {"/home/u/Other.AppImage", "/tmp/.mount-x/tovrana", "/tmp", "/tmp/.mount-x/tovrana"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::installation_path(c.appimage, c.exe, c.temp).string(), c.want)
            << c.appimage << " " << c.exe;
}

}  // namespace
