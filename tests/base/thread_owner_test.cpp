/*
 * Checks that ThreadOwner::check passes on the constructing thread and, in debug builds, aborts
 * from any other thread with a message naming both the owner and the operation.
 */
#include "plat/thread_owner.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadOwnerDeathTest, ACallFromAnotherThreadAbortsNamingTheOperation) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds do not check";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plat::ThreadOwner owner("VeltD");
    owner.check("lockInterface");  // the owning thread passes
    EXPECT_DEATH(std::thread([&] { owner.check("lockInterface"); }).join(),
                 "VeltD::lockInterface called off the thread that owns the object");
#endif
}

}  // namespace
