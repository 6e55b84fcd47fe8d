/*
 * Feeds property-list dictionaries to parseJobSpec and checks what comes back. A table-driven test
 * runs small dictionaries through it: a row is either accepted or must produce an error containing
 * a given fragment. Separate tests parse one dictionary with many keys and compare the resulting
 * fields, and pass an array as the root. No manager process or plist file is involved, so the
 * cases do not depend on each other or on their order.
 */
#include "Platform/Launchd/job_definition.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using nv::launchd::parseJobSpec;
using nv::plist::Array;
using nv::plist::Dictionary;
using nv::plist::Value;

struct SpecCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold
  // letters, digits and underscores.
  const char* name;
  Dictionary plist;
  const char* error;  // nullptr: accepted
};

// googletest finds this overload by argument-dependent lookup; without it, a failing row would be
// described by the raw bytes of the struct.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

class JobSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(JobSpecTest, AcceptsOrNamesTheFault) {
  const SpecCase& c = GetParam();
  std::string error;
  auto spec = parseJobSpec(Value(c.plist), &error);
  if (c.error == nullptr) {
    EXPECT_TRUE(spec.has_value()) << error;
  } else {
    EXPECT_FALSE(spec.has_value());
    // The fragment may stand anywhere in the message, so wording around it can change without
    // breaking the row.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

const Array kArgs{Value("/bin/true")};

// A rejected row differs from an accepted minimal dictionary in one respect, so the error can be
// traced to that key. The empty dictionary lacks both Label and Program, and its row pins down
// that Label is reported first.
INSTANTIATE_TEST_SUITE_P(
    Table, JobSpecTest,
    ::testing::Values(
        SpecCase{"minimal_program", {{"Label", "a"}, {"Program", "/bin/true"}}, nullptr},
        SpecCase{"minimal_arguments", {{"Label", "a"}, {"ProgramArguments", kArgs}}, nullptr},
        SpecCase{"missing_label", {{"Program", "/bin/true"}}, "missing Label"},
        SpecCase{
            "label_with_slash", {{"Label", "a/b"}, {"Program", "/bin/true"}}, "must not contain"},
        SpecCase{"nothing_to_run", {{"Label", "a"}}, "missing Program"},
        SpecCase{"keepalive_not_bool",
                 {{"Label", "a"}, {"Program", "/x"}, {"KeepAlive", 1}},
                 "KeepAlive"},
        SpecCase{"arguments_not_strings",
                 {{"Label", "a"}, {"ProgramArguments", Array{Value(1)}}},
                 "hold strings"},
        SpecCase{"mach_services_not_dict",
                 {{"Label", "a"}, {"Program", "/x"}, {"MachServices", "svc"}},
                 "MachServices"},
        SpecCase{"mach_service_with_slash",
                 {{"Label", "a"}, {"Program", "/x"}, {"MachServices", Dictionary{{"../x", true}}}},
                 "bad MachServices"},
        SpecCase{"negative_throttle",
                 {{"Label", "a"}, {"Program", "/x"}, {"ThrottleInterval", -1}},
                 "out of range"},
        SpecCase{
            "environment_not_strings",
            {{"Label", "a"}, {"Program", "/x"}, {"EnvironmentVariables", Dictionary{{"A", 1}}}},
            "EnvironmentVariables"},
        SpecCase{"realtime_priority_above_99",
                 {{"Label", "a"}, {"Program", "/x"}, {"RealtimePriority", 100}},
                 "RealtimePriority"},
        SpecCase{"realtime_priority_not_integer",
                 {{"Label", "a"}, {"Program", "/x"}, {"RealtimePriority", "high"}},
                 "RealtimePriority"},
        SpecCase{"empty_dictionary", {}, "missing Label"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(JobSpec, ReadsEveryKnownKey) {
  Dictionary d{{"Label", "com.nuvro.broker"},
               {"Program", "/Library/PrivilegedHelperTools/nuvro-broker"},
               {"KeepAlive", true},
               {"RunAtLoad", false},
               {"MachServices", Dictionary{{"com.nuvro.broker", true}, {"off", false}}},
               {"UserName", "root"},
               {"EnvironmentVariables", Dictionary{{"A", "1"}}},
               {"StandardOutPath", "/var/log/out.log"},
               {"StandardErrorPath", "/var/log/err.log"},
               {"ThrottleInterval", 0.25},
               {"ExitTimeOut", 3},
               {"RealtimePriority", 60}};
  std::string error;
  auto spec = parseJobSpec(Value(d), &error);
  ASSERT_TRUE(spec.has_value()) << error;
  EXPECT_EQ(spec->executable(), "/Library/PrivilegedHelperTools/nuvro-broker");
  // With no ProgramArguments, Program itself becomes the single argument, so the job still gets an
  // argv[0].
  EXPECT_EQ(spec->arguments,
            std::vector<std::string>{"/Library/PrivilegedHelperTools/nuvro-broker"});
  EXPECT_TRUE(spec->keepAlive);
  // A service is kept when its value is true: "off" is false and drops out of the list.
  EXPECT_EQ(spec->machServices, std::vector<std::string>{"com.nuvro.broker"});
  EXPECT_EQ(spec->userName, "root");
  EXPECT_EQ(spec->environment.at("A"), "1");
  // Fractional seconds survive the conversion: 0.25 becomes 250 ms, while the integer 3 for
  // ExitTimeOut becomes 3 s.
  EXPECT_EQ(spec->throttle, std::chrono::milliseconds(250));
  EXPECT_EQ(spec->exitTimeout, std::chrono::seconds(3));
  EXPECT_EQ(spec->standardErrorPath, "/var/log/err.log");
  EXPECT_EQ(spec->realtimePriority, 60);
}

TEST(JobSpec, RejectsANonDictionaryRoot) {
  std::string error;
  EXPECT_FALSE(parseJobSpec(Value(Array{}), &error).has_value());
  // The whole message is compared here, unlike in the table.
  EXPECT_EQ(error, "not a dictionary");
}

}  // namespace
