// The tests' entry point. It leaves as the program does, with _exit: work that is still ending
// on the runtime's pool threads (a TLS stream being torn down, a child being reaped) must never
// meet libraries whose exit handlers have already freed their global state.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that would run at exit.
    if (__lsan_do_recoverable_leak_check() != 0) _exit(1);
#endif
    _exit(rc);
}
