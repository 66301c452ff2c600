// The processors a process may use: its CPU set and its control group's
// CPU quota, which the machine's processor count ignores.
#include "os/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sched.h>

TEST(UsableCores, AControlGroupQuotaIsRoundedUpAndNeverRaisesTheCount) {
  struct Row {
    const char* cpu_max;
    unsigned cores;
    unsigned expected;
  } rows[] = {
      {"max 100000", 15, 15},     {"max 100000\n", 15, 15},    {"200000 100000\n", 15, 2},
      {"150000 100000", 15, 2},   {"50000 100000", 15, 1},     {"1 100000", 15, 1},
      {"1600000 100000", 15, 15}, {"400000 100000", 2, 2},     {"", 15, 15},
      {"garbage", 15, 15},        {"0 100000", 15, 15},        {"200000 0", 15, 15},
      {"-1 100000", 15, 15},      {"200000 100000 7", 15, 15},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::cores_within_cpu_max(r.cpu_max, r.cores), r.expected) << r.cpu_max;
}

// taskset -c N: one processor is all the process gets, however many the
// machine has.
TEST(UsableCores, ACpuSetOfOneProcessorGivesOne) {
  const int rc = testsupport::run_in_child([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 10;
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return 11;
    return platform::count_usable_cores() == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}
