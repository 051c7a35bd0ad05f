// SPDX-License-Identifier: MIT
// worker_group_t in a process that cannot start another thread: the
// constructor throws and leaves nothing running.
//
// Thread creation is made to fail in a child run of this test program: it
// takes a user id of its own (root is exempt from RLIMIT_NPROC, and no other
// process runs under that id) and sets RLIMIT_NPROC so that, beside its own
// threads and the two of libzmq's context, exactly one more can start.
#include "process.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <quorvex/worker_group.hpp>

using namespace qvtest;

namespace {

const char *const CHILD_UID = "QUORVEX_TEST_THREAD_LIMIT_UID";

// Threads of this process.
long threads_now()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            long n = 0;
            status >> n;
            return n;
        }
    }
    return -1;
}

// The child's part; 0 when the group threw std::system_error and no thread
// is left over.
int child_main(uid_t uid)
{
    if (setuid(uid) != 0) {
        std::perror("setuid");
        return 10;
    }
    // A thread started and joined first: a runtime that starts a helper
    // thread of its own with the first thread (ThreadSanitizer does) has it
    // running before the count.
    std::thread([] {}).join();
    const long before = threads_now();
    // libzmq's I/O thread and reaper, then one thread of the group.
    const rlim_t limit = static_cast<rlim_t>(before + 3);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) {
        std::perror("setrlimit");
        return 11;
    }
    capture_log log;
    try {
        quorvex::worker_group_t group(
            {"tcp://127.0.0.1:1", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1",
             "tcp://127.0.0.1:1"},
            "echo", ZMQ_DEALER, [](zmq::multipart_t &r) { return std::move(r); },
            log);
        std::printf("the group started\n");
        return 1;
    } catch (const std::system_error &e) {
        std::printf("thrown: %s\n", e.what());
    } catch (const std::exception &e) {
        std::printf("thrown, not std::system_error: %s\n", e.what());
        return 2;
    }
    const long after = threads_now();
    std::printf("threads before %ld, after %ld\n", before, after);
    return after == before ? 0 : 3;
}

// Runs before main in the child run, which never reaches the tests.
const bool in_child = [] {
    const char *uid = std::getenv(CHILD_UID);
    if (uid == nullptr)
        return false;
    const int status =
        child_main(static_cast<uid_t>(std::strtoul(uid, nullptr, 10)));
    std::fflush(stdout);
    std::_Exit(status);
}();

TEST(worker_group_start_test,
     a_thread_that_cannot_start_throws_and_leaves_nothing_running)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the child under a user id of its own";
    // One id per parent, so that runs side by side share no thread count.
    setenv(CHILD_UID, std::to_string(3000000 + getpid()).c_str(), 1);
    process_t child("/proc/self/exe", {});
    unsetenv(CHILD_UID);
    EXPECT_EQ(child.wait_exit(), 0) << child.out() << child.err();
}

} // namespace
