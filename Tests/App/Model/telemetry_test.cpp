// The app's crash reporting: the home-path scrubbing of what leaves the machine, and the consent
// switch, which starts reporting only with an endpoint and only once.
#include "App/Model/Telemetry.h"

#include <gtest/gtest.h>

#include "temp_sysroot.h"

namespace nv::app {
namespace {

// Each row gives the user's home, a text and the text after the scrub. The rows tell apart two
// ways a name is found: the given home as a whole, and whatever single name follows "/Users/" for
// other people's folders.
TEST(ScrubPathTest, Table) {
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  };
  // The home matches only where a path component ends: with home "/Users/name1", "/Users/name10/x"
  // becomes "/Users/<USER>/x" and not "/Users/<USER>0/x". A name with a space is replaced whole
  // only when it is the given home; under another home the match stops at the space and " last"
  // stays. "Shared" is kept as an exact name, so "SharedData" is still replaced, and the match is
  // case-sensitive.
  const Case cases[] = {
      {"/Users/name1", "open /Users/name1/Library/Logs/x failed",
       "open /Users/<USER>/Library/Logs/x failed"},
      {"/Users/name1", "at /Users/name1", "at /Users/<USER>"},
      {"/Users/name1", "/Users/name10/x", "/Users/<USER>/x"},
      {"/Users/first last", "/Users/first last/x", "/Users/<USER>/x"},
      {"/Users/other", "/Users/first last/x", "/Users/<USER> last/x"},
      {"/Users/name1", "/Users/Shared/x and /Users/Shared", "/Users/Shared/x and /Users/Shared"},
      {"/Users/name1", "/Users/SharedData/x", "/Users/<USER>/x"},
      {"/Users/name1", "/Users/<USER>/x", "/Users/<USER>/x"},
      {"/Users/name1", "/users/name1/x", "/users/name1/x"},
      {"/var/root", "/Users/bob/x", "/Users/<USER>/x"},
      {"/Users/", "/Users/bob/x", "/Users/<USER>/x"},
      {"/Users/name1", "'/Users/name1' (/Users/bob) [/Users/eve]",
       "'/Users/<USER>' (/Users/<USER>) [/Users/<USER>]"},
      {"/Users/a.b+c", "/Users/a.b+c/x /Users/aXb+c/y", "/Users/<USER>/x /Users/<USER>/y"},
  };
  for (const Case& c : cases) {
    const std::string once = nuvroScrubPath(c.in, c.home);
    EXPECT_EQ(once, c.out) << c.in << " with home " << c.home;
    EXPECT_EQ(nuvroScrubPath(once, c.home), once) << "a second scrub changes nothing";
  }
}

// Scrubbing returns an optional, so the test first asserts that an event came back and then looks
// at its texts. An exception without a path has to pass through unchanged.
TEST(ScrubPathTest, EventMessageAndExceptionsNeverDropped) {
  crash::Event event;
  event.message = "cannot read /Users/alice/notes";
  event.exceptions = {{"SIGSEGV", "in /Users/bob/lib"}, {"x", "no path"}};
  event.tags["k"] = "/Users/carol";  // tags are not texts the scrub touches
  const std::optional<crash::Event> sent = Telemetry::scrub(event);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent->message, "cannot read /Users/<USER>/notes");
  EXPECT_EQ(sent->exceptions[0].value, "in /Users/<USER>/lib");
  EXPECT_EQ(sent->exceptions[1].value, "no path");
  EXPECT_EQ(sent->tags.at("k"), "/Users/carol");

  // An event with no message must come back equal, so the scrub may neither drop it nor turn the
  // absent message into an empty one.
  crash::Event bare;
  EXPECT_EQ(Telemetry::scrub(bare), bare);
}

class TelemetrySwitchTest : public nv::test::SysRootTest {};

TEST_F(TelemetrySwitchTest, StartsOnlyWithEndpointAndOnce) {
  Telemetry& telemetry = Telemetry::shared();
  const std::string db = (sys.base() / "crash").string();
  telemetry.configureForTesting("", db);
  telemetry.setEnabled(true, "ID");
  EXPECT_FALSE(telemetry.started()) << "no endpoint, no reporting";

  // The refused attempt above must leave nothing behind: once an endpoint is configured, the same
  // call with the same id starts reporting.
  telemetry.configureForTesting("http://key@127.0.0.1:9/1", db);
  telemetry.setEnabled(true, "ID");
  EXPECT_TRUE(telemetry.started());
  EXPECT_TRUE(crash::isEnabled());
  telemetry.setEnabled(true, "OTHER");  // no second start
  EXPECT_TRUE(telemetry.started());
  telemetry.setEnabled(false, "ID");
  EXPECT_FALSE(telemetry.started());
  EXPECT_FALSE(crash::isEnabled()) << "consent withdrawn: nothing may be sent";
  telemetry.setEnabled(false, "ID");
  EXPECT_FALSE(crash::isEnabled());
}

}  // namespace
}  // namespace nv::app
