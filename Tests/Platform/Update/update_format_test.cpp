// Signatures, the feed's reading and writing, version bounds and which addresses may be fetched.
#include <gtest/gtest.h>

#include "Platform/Update/appcast.h"
#include "Platform/Update/ed25519.h"
#include "Platform/Update/fetch.h"

namespace nv::update {
namespace {

TEST(Ed25519, SignatureVerifiesOnlyTheSignedBytesUnderTheRightKey) {
  const auto pair = generateEd25519KeyPair();
  const auto other = generateEd25519KeyPair();
  ASSERT_TRUE(pair && other);
  // The explicit length of 13 (7 + 1 + 5) keeps the zero byte and what follows; without it the
  // string would end after "archive". The signature thus has to cover bytes beyond a zero.
  const std::string message = std::string("archive\0bytes", 13);
  const auto sig = signEd25519(pair->privateKey, message);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verifyEd25519(pair->publicKey, *sig, message));
  std::string tampered = message;
  // Flips the lowest bit of the fourth byte, turning 'h' into 'i': the smallest possible change
  // must already break the signature.
  tampered[3] ^= 1;
  EXPECT_FALSE(verifyEd25519(pair->publicKey, *sig, tampered));
  EXPECT_FALSE(verifyEd25519(other->publicKey, *sig, message));
  // Signatures that are empty or not base64 have to give a plain false, the same answer as a wrong
  // one.
  EXPECT_FALSE(verifyEd25519(pair->publicKey, "", message));
  EXPECT_FALSE(verifyEd25519(pair->publicKey, "not base64!", message));
  // A valid base64 text of the wrong size is no signature.
  EXPECT_FALSE(verifyEd25519(pair->publicKey, base64Encode(std::string(63, 'x')), message));
  // Eight characters with one padding sign decode to 5 bytes, too few for a private key, so no
  // signature comes back.
  EXPECT_FALSE(signEd25519("c2hvcnQ=", message));
}

TEST(Base64, DecodesOnlyWellFormedText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Empty text is valid and gives an empty string, which differs from nullopt. White space around
  // the text is ignored. Refused are an incomplete group of three characters, padding before the
  // last character, a single character (6 bits, less than one byte) and a sign outside the
  // alphabet.
  const Case cases[] = {
      {"", std::string()},          {"YQ==", std::string("a")},      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")}, {" YWJj\n", std::string("abc")}, {"YWJ", std::nullopt},
      {"YW=j", std::nullopt},       {"Y===", std::nullopt},          {"YWJ$", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << '"' << c.text << '"';
  // The length is given because the first byte is zero; the round trip must keep it and the byte
  // above 127.
  EXPECT_EQ(base64Decode(base64Encode(std::string("\x00\xff\x10", 3))),
            std::string("\x00\xff\x10", 3));
}

// Three items for three shapes: one with everything, one with its version only on the enclosure,
// and one with no enclosure. The first also has nuvro:system-update twice with opposite values, as
// an element and as an enclosure attribute, to show which one is read where.
constexpr const char* kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:update="u" xmlns:nuvro="n">
  <channel><title>Nuvro</title>
    <item>
      <title>Nuvro 2.0</title>
      <update:version> 200 </update:version>
      <update:shortVersionString>2.0</update:shortVersionString>
      <update:minimumSystemVersion>6.1</update:minimumSystemVersion>
      <nuvro:system-update>true</nuvro:system-update>
      <nuvro:security-release><nested>x</nested></nuvro:security-release>
      <enclosure url="https://example.com/a.tar.gz" length="42" type="application/x-gtar"
                 update:edSignature="c2ln" nuvro:system-update="false"/>
    </item>
    <item>
      <enclosure url="https://example.com/b.tar.gz" update:version="150"/>
    </item>
    <item><title>no enclosure</title></item>
  </channel>
</rss>)";

TEST(Appcast, ReadsItemsInFeedOrderWithPropertiesAndEnclosure) {
  std::string error;
  const auto feed = parseAppcast(kFeed, &error);
  ASSERT_TRUE(feed) << error;
  EXPECT_EQ(feed->title, "Nuvro");
  // Fatal on purpose, since the lines below index into the items.
  ASSERT_EQ(feed->items.size(), 3u);
  const auto& a = feed->items[0];
  // The feed has spaces around the 200; they are trimmed.
  EXPECT_EQ(a.versionText, "200");
  EXPECT_EQ(a.displayVersion, "2.0");
  EXPECT_EQ(a.minimumSystemVersion, "6.1");
  ASSERT_TRUE(a.enclosure);
  EXPECT_EQ(a.enclosure->url, "https://example.com/a.tar.gz");
  EXPECT_EQ(a.enclosure->length, 42u);
  EXPECT_EQ(a.enclosure->edSignature, "c2ln");
  // The element's value stays at the top level; the enclosure's "false" is kept in the enclosure's
  // own dictionary and does not overwrite it.
  EXPECT_EQ(std::get<std::string>(a.properties.at("nuvro:system-update")), "true");
  // An element with child elements is not text: it reads as a dictionary.
  EXPECT_EQ(std::get<PropertyDictionary>(a.properties.at("nuvro:security-release")).at("nested"),
            "x");
  EXPECT_EQ(std::get<PropertyDictionary>(a.properties.at("enclosure")).at("nuvro:system-update"),
            "false");
  // The version may sit on the enclosure; the display version then falls back to it.
  EXPECT_EQ(feed->items[1].versionText, "150");
  EXPECT_EQ(feed->items[1].displayVersion, "150");
  // A missing length attribute leaves the value unset, so it can be told apart from a length of 0.
  EXPECT_FALSE(feed->items[1].enclosure->length);
  // An item without an enclosure still appears in the list; callers have to test for the enclosure
  // before using it.
  EXPECT_FALSE(feed->items[2].enclosure);
}

TEST(Appcast, RefusesDocumentTypesBrokenXmlAndOtherDocuments) {
  // In order: a document type naming an external file, one declaring an entity that is then used
  // in a title, an item that is never closed, well-formed XML with another root element, and an
  // empty document.
  const char* cases[] = {
      R"(<?xml version="1.0"?><!DOCTYPE rss SYSTEM "file:///etc/passwd"><rss><channel/></rss>)",
      R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/hostname">]>
         <rss><channel><item><title>&x;</title></item></channel></rss>)",
      R"(<rss><channel><item></channel></rss>)",
      R"(<feed><entry/></feed>)",
      "",
  };
  for (const char* xml : cases) {
    std::string error;
    EXPECT_FALSE(parseAppcast(xml, &error)) << xml;
    EXPECT_FALSE(error.empty()) << xml;
  }
}

TEST(Appcast, WrittenFeedReadsBackAsWritten) {
  FeedEntry entry;
  // The angle brackets and ampersand here, and the ampersand in the address below, have to be
  // escaped on writing and restored on reading, or the feed would not parse or would come back
  // changed.
  entry.title = "Nuvro 2.0 <beta> & more";
  entry.version = "200";
  entry.displayVersion = "2.0";
  entry.maximumSystemVersion = "7";
  entry.elements = {{"nuvro:system-update", "true"}, {"nuvro:security-release", "false"}};
  entry.enclosure = {"http://127.0.0.1:1/a.tar.gz?x=1&y=2", 9, "application/x-gtar", "c2ln"};
  std::string error;
  const auto feed = parseAppcast(writeAppcast("Nuvro", {entry}), &error);
  ASSERT_TRUE(feed) << error;
  ASSERT_EQ(feed->items.size(), 1u);
  const auto& item = feed->items[0];
  EXPECT_EQ(item.title, entry.title);
  EXPECT_EQ(item.versionText, "200");
  EXPECT_EQ(item.displayVersion, "2.0");
  EXPECT_EQ(item.maximumSystemVersion, "7");
  // Compares the enclosure as a whole: address, length, type and signature.
  EXPECT_EQ(item.enclosure, entry.enclosure);
  EXPECT_EQ(std::get<std::string>(item.properties.at("nuvro:system-update")), "true");
  EXPECT_EQ(std::get<std::string>(item.properties.at("nuvro:security-release")), "false");
}

TEST(Appcast, SystemVersionBounds) {
  struct Case {
    const char* minimum;
    const char* maximum;
    const char* running;
    bool minOK;
    bool maxOK;
  };
  // An empty bound sets no limit. Numbers are compared part by part, so 6.10 is above 6.9 because
  // 10 exceeds 9. A maximum of 6.1 does not cover the whole 6.1 series: 6.1.5 already lies beyond
  // it, while 6.10 is below 7.
  const Case cases[] = {
      {"", "", "6.1.0-13-amd64", true, true},
      {"6.1", "", "6.1.0-13-amd64", true, true},
      {"6.2", "", "6.1.0-13-amd64", false, true},
      {"6.9", "", "6.10", true, true},  // numeric, not textual
      {"", "6.1", "6.1.5", true, false},
      {"", "7", "6.10", true, true},
  };
  for (const auto& c : cases) {
    AppcastItem item;
    item.minimumSystemVersion = c.minimum;
    item.maximumSystemVersion = c.maximum;
    // Both bounds are checked in every row, so a limit on one side must not affect the answer for
    // the other.
    EXPECT_EQ(item.minimumSystemVersionOK(c.running), c.minOK) << c.minimum << " " << c.running;
    EXPECT_EQ(item.maximumSystemVersionOK(c.running), c.maxOK) << c.maximum << " " << c.running;
  }
}

TEST(UpdateUrl, HttpsEverywherePlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/appcast.xml", true},
      {"http://127.0.0.1:8080/appcast.xml", true},
      {"http://127.5.6.7/appcast.xml", true},
      {"http://[::1]:99/appcast.xml", true},
      {"http://localhost/appcast.xml", true},
      {"http://updates.example.com/appcast.xml", false},
      {"http://128.0.0.1/appcast.xml", false},
      {"http://127.0.0.1.example.com/appcast.xml", false},
      {"ftp://127.0.0.1/appcast.xml", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(isAllowedUpdateUrl(c.url, &why), c.allowed) << c.url;
    // A reason is given exactly when the address is refused; an allowed one leaves the text empty.
    EXPECT_EQ(why.empty(), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace nv::update
