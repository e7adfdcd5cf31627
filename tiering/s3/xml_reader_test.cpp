/*
 * Feeds literal XML documents to the XmlReader helpers and compares the decoded fields, the
 * refusals and the written document with exact expected values. Each listing test gives
 * ReadListObjects a text and inspects the result and the reason it fills in. The encoding tests
 * build their documents with PageOf, and those that expect success check them through ExpectPage,
 * so one text is tried as key, marker, next marker and prefix together. Refusal tests put a known
 * value in the result first, to show that a failed read leaves it alone.
 */
#include "tiering/s3/xml_reader.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace s3 {
namespace {

// The line breaks and indents between elements become text nodes, because the reader keeps blank
// texts; its loop has to skip them as non-elements. Name, MaxKeys and StorageClass match no name
// it looks for and are passed over. One ETag has its quotes as entities and the other has them
// raw, and both must come out with plain quotes.
const char kListing[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>dir/</Prefix><Marker></Marker><MaxKeys>2</MaxKeys>
  <IsTruncated>true</IsTruncated><NextMarker>dir/b</NextMarker>
  <Contents><Key>dir/a</Key><LastModified>2009-10-12T17:50:30.123Z</LastModified>
    <ETag>&quot;0123&quot;</ETag><Size>0</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key>dir/b &amp; c</Key><LastModified>2009-10-12T17:50:31.000Z</LastModified>
    <ETag>"4567-2"</ETag><Size>9223372036854775807</Size></Contents>
</ListBucketResult>)";

TEST(XmlReader, ListingInStoreOrder) {
  ListObjectsResult r;
  std::string why;
  ASSERT_TRUE(XmlReader::ReadListObjects(kListing, &r, &why)) << why;
  ASSERT_EQ(r.contents.size(), 2u);
  EXPECT_EQ(r.contents[0].key, "dir/a");
  EXPECT_EQ(r.contents[0].size, 0);
  // Milliseconds since 1970: 14529 days of 86400 s plus 64230 s for 17:50:30 make 1255369830 s,
  // and the fraction adds 123.
  EXPECT_EQ(r.contents[0].last_modified_ms, 1255369830123);
  EXPECT_EQ(r.contents[0].etag, "\"0123\"");
  EXPECT_EQ(r.contents[1].key, "dir/b & c");
  // The largest size accepted: before the last digit the value is 922337203685477580, which equals
  // (INT64_MAX - 7) / 10 and so passes the overflow check.
  EXPECT_EQ(r.contents[1].size, INT64_MAX);
  EXPECT_EQ(r.contents[1].etag, "\"4567-2\"");
  EXPECT_TRUE(r.is_truncated);
  EXPECT_EQ(r.next_marker, "dir/b");
}

// The reader compares names after cutting everything up to the first colon and never looks at
// xmlns, so s3:Key and Key are the same element to it.
TEST(XmlReader, NamespaceDoesNotMatter) {
  // Another store's namespace, a prefixed one, and none at all.
  const char* docs[] = {
      R"(<ListBucketResult xmlns="http://doc.s3.amazonaws.com/2006-03-01/"><IsTruncated>false</IsTruncated><Contents><Key>k</Key><Size>5</Size><LastModified>2020-01-01T00:00:00Z</LastModified></Contents></ListBucketResult>)",
      R"(<s3:ListBucketResult xmlns:s3="urn:x"><s3:IsTruncated>false</s3:IsTruncated><s3:Contents><s3:Key>k</s3:Key><s3:Size>5</s3:Size><s3:LastModified>2020-01-01T00:00:00Z</s3:LastModified></s3:Contents></s3:ListBucketResult>)",
      R"(<ListBucketResult><Contents><Key>k</Key><Size>5</Size><LastModified>2020-01-01T00:00:00Z</LastModified></Contents></ListBucketResult>)",
  };
  for (const char* doc : docs) {
    ListObjectsResult r;
    std::string why;
    ASSERT_TRUE(XmlReader::ReadListObjects(doc, &r, &why)) << why << doc;
    ASSERT_EQ(r.contents.size(), 1u);
    EXPECT_EQ(r.contents[0].key, "k");
    EXPECT_EQ(r.contents[0].size, 5);
    // The third document has no IsTruncated, so there this checks the value the result starts
    // with.
    EXPECT_FALSE(r.is_truncated);
    EXPECT_EQ(r.next_marker, "");
  }
}

TEST(XmlReader, BadListingsAreRefused) {
  // Key and time are well formed, so in the size cases only the Size element can cause the
  // refusal.
  const char* entry_ok = "<Key>k</Key><LastModified>2020-01-01T00:00:00Z</LastModified>";
  struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"malformed", "<ListBucketResult><Contents><Key>k</Key>"},
      {"not XML", "garbage \x01\xff"},
      {"empty", ""},
      {"other root", "<Error><Code>X</Code></Error>"},
      {"negative size", std::string("<ListBucketResult><Contents>") + entry_ok +
                            "<Size>-1</Size></Contents></ListBucketResult>"},
      {"huge size", std::string("<ListBucketResult><Contents>") + entry_ok +
                        "<Size>9223372036854775808</Size></Contents></ListBucketResult>"},
      {"size with junk", std::string("<ListBucketResult><Contents>") + entry_ok +
                             "<Size>12a</Size></Contents></ListBucketResult>"},
      {"bad time",
       "<ListBucketResult><Contents><Key>k</Key><Size>1</Size><LastModified>"
       "yesterday</LastModified></Contents></ListBucketResult>"},
      {"bad flag", "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>"},
  };
  for (const auto& c : cases) {
    ListObjectsResult r;
    // The reader fills a local result and moves it to the caller's only after the last element has
    // been read, so this value must survive a failure at any point.
    r.next_marker = "untouched";
    std::string why;
    EXPECT_FALSE(XmlReader::ReadListObjects(c.doc, &r, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_EQ(r.next_marker, "untouched") << c.name;
  }
}

// An absent element reads as an empty text, so an entry without a Key and one with an empty Key
// look the same to the caller. Size and time are parsed only when their element is present;
// otherwise they stay 0. The key of a single blank survives because the parser is told to keep
// blank texts.
TEST(XmlReader, EntriesWithMissingMembersAreKept) {
  const char doc[] =
      "<ListBucketResult><IsTruncated>TRUE</IsTruncated>"
      "<Contents><Key>a</Key></Contents>"
      "<Contents><Size>3</Size><ETag>e</ETag></Contents>"
      "<Contents><Key></Key><Size>4</Size></Contents>"
      "<Contents><Key>b</Key><LastModified>2009-10-12T17:50:30Z</LastModified></Contents>"
      "<Contents><Key> </Key></Contents>"
      "</ListBucketResult>";
  ListObjectsResult r;
  std::string why;
  ASSERT_TRUE(XmlReader::ReadListObjects(doc, &r, &why)) << why;
  EXPECT_TRUE(r.is_truncated);
  struct {
    const char* key;
    int64_t size;
    int64_t ms;
    const char* etag;
  } want[] = {{"a", 0, 0, ""},
              {"", 3, 0, "e"},
              {"", 4, 0, ""},
              {"b", 0, 1255369830000, ""},
              {" ", 0, 0, ""}};
  ASSERT_EQ(r.contents.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.contents[i].key, want[i].key) << i;
    EXPECT_EQ(r.contents[i].size, want[i].size) << i;
    EXPECT_EQ(r.contents[i].last_modified_ms, want[i].ms) << i;
    EXPECT_EQ(r.contents[i].etag, want[i].etag) << i;
  }
  // Reuses r, whose flag is true from the page before, so the false below must come from this
  // document.
  ASSERT_TRUE(XmlReader::ReadListObjects(
      "<ListBucketResult><IsTruncated>False</IsTruncated></ListBucketResult>", &r, &why))
      << why;
  EXPECT_FALSE(r.is_truncated);
}

// Strings holding a NUL are built with an explicit length, since a plain literal would end at the
// NUL and hide a cut key. References of two, three and four UTF-8 bytes are covered: &#233; is
// 0xE9 and gives C3 A9. 1114112 is 0x110000, one past the last code point, so that reference stays
// as text, as do the unknown name and the ones without digits. CDATA is copied undecoded and
// joined with the text around it.
TEST(XmlReader, KeysAreDecodedWhole) {
  struct {
    const char* xml;
    std::string key;
  } cases[] = {
      {"a&#0;b", std::string("a\0b", 3)},
      {"..&#0;/x", std::string("..\0/x", 5)},
      {"&#x0;", std::string(1, '\0')},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&#233;&#x20AC;&#x1F600;", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"<![CDATA[&#0;<x>]]>", "&#0;<x>"},
      {"a&#0;b<![CDATA[c]]>d", std::string("a\0bcd", 5)},
      {"&bogus; &#; &#x; &#1114112;", "&bogus; &#; &#x; &#1114112;"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("<ListBucketResult><Contents><Key>") + c.xml +
                      "</Key><Size>1</Size></Contents></ListBucketResult>";
    ListObjectsResult r;
    std::string why;
    ASSERT_TRUE(XmlReader::ReadListObjects(doc, &r, &why)) << why << c.xml;
    ASSERT_EQ(r.contents.size(), 1u) << c.xml;
    EXPECT_EQ(r.contents[0].key, c.key) << c.xml;
  }
  std::string code, message;
  ASSERT_TRUE(XmlReader::ReadError("<Error><Code>X</Code><Message>a &amp; b</Message></Error>",
                                   &code, &message));
  EXPECT_EQ(message, "a & b");
}

// A listing page whose key, next marker, marker and prefix are all `text`,
// saying it URL-encoded them or not.
std::string PageOf(const std::string& text, bool encoded) {
  // Prefix and Marker come before EncodingType here, so the reader must look up the encoding
  // before it walks the elements, or these two would stay encoded. The text is pasted in without
  // escaping, so callers must pass text that is already valid as XML content.
  return "<ListBucketResult><Prefix>" + text + "</Prefix><Marker>" + text + "</Marker>" +
         (encoded ? "<EncodingType>url</EncodingType>" : "") +
         "<IsTruncated>true</IsTruncated><NextMarker>" + text + "</NextMarker><Contents><Key>" +
         text + "</Key><Size>1</Size></Contents></ListBucketResult>";
}

void ExpectPage(const std::string& doc, const std::string& want, const std::string& trace) {
  ListObjectsResult r;
  std::string why;
  // A failed ASSERT leaves only this helper; the calling test goes on with its next case. The
  // trace tells which case it was.
  ASSERT_TRUE(XmlReader::ReadListObjects(doc, &r, &why)) << why << trace;
  ASSERT_EQ(r.contents.size(), 1u) << trace;
  EXPECT_EQ(r.contents[0].key, want) << trace;
  EXPECT_EQ(r.next_marker, want) << trace;
  EXPECT_EQ(r.marker, want) << trace;
  EXPECT_EQ(r.prefix, want) << trace;
}

// Entities are decoded first and percent escapes second, so "a&amp;b%26" becomes "a&b%26" and then
// "a&b&". Each escape is consumed whole: in "%2541" the "%25" gives a percent sign and the "41"
// after it is plain text.
TEST(XmlReader, EncodedListingsAreDecodedToTheStoredKeys) {
  struct {
    const char* sent;
    std::string key;
  } cases[] = {
      {"cr%0Dkey", "cr\rkey"},
      {"crlf%0D%0Akey", "crlf\r\nkey"},
      {"lf%0Akey", "lf\nkey"},
      {"tab%09key", "tab\tkey"},
      {"%01%00%7F", std::string("\x01\0\x7f", 3)},
      {"100%25", "100%"},
      {"%2541", "%41"},  // decoded once
      {"a%2Bb", "a+b"},
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%C3%A9%e2%82%ac", "\xc3\xa9\xe2\x82\xac"},
      {"dir/sub/x", "dir/sub/x"},
      {"a&amp;b%26", "a&b&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ExpectPage(PageOf(c.sent, true), c.key, c.sent);
    // However the store spells the option's name.
    std::string doc = PageOf(c.sent, true);
    // The reader lowercases the value before comparing it with "url".
    doc.replace(doc.find(">url<"), 5, ">URL<");
    ExpectPage(doc, c.key, c.sent);
  }
}

TEST(XmlReader, ListingsWithoutTheEncodingAreReadAsSent) {
  // Line ends as they came (pugixml's default would read each of the first
  // four as an LF), escapes and pluses as text.
  const std::string cases[] = {
      "cr\rkey", "crlf\r\nkey", "\r",  "end\r\n", "lf\nkey", "tab\tkey", "\x01key",
      "100%",    "%G1",         "%41", "a+b",     "a b",     "\xc3\xa9",
  };
  // Without EncodingType a text such as "%G1" is no error, because the percent decoder is never
  // run.
  for (const std::string& key : cases) ExpectPage(PageOf(key, false), key, key);
  // Character references belong to XML, not to the URL encoding, so they are decoded on a raw page
  // too; 13 and 0x0D are both a CR.
  ExpectPage(PageOf("a&#13;b&#x0D;&#10;", false), "a\rb\r\n", "character references");
}

TEST(XmlReader, EncodedListingsThatDoNotDecodeAreRefused) {
  // Two hex digits must follow each percent sign: here one is a wrong character, is missing at the
  // end of the text, or is another percent sign or a plus.
  const char* bad[] = {"%G1", "%4", "x%", "%%41", "%4g", "a%0", "%+1"};
  // Each bad text in one place of an otherwise sound encoded page.
  const struct {
    const char* element;
    const char* named;
  } places[] = {{"Key", "the key of entry 0"},
                {"NextMarker", "NextMarker"},
                {"Marker", "Marker"},
                {"Prefix", "Prefix"}};
  for (const char* text : bad) {
    for (const auto& place : places) {
      std::string doc = PageOf("ok", true);
      // The opening bracket is part of the search, so "<Marker>" cannot match inside
      // "<NextMarker>".
      const std::string open = std::string("<") + place.element + ">ok<";
      doc.replace(doc.find(open), open.size(), std::string("<") + place.element + ">" + text + "<");
      ListObjectsResult r;
      r.next_marker = "before";
      std::string why;
      EXPECT_FALSE(XmlReader::ReadListObjects(doc, &r, &why)) << text << " " << place.element;
      // The reason must name the element and quote the text as it was sent, which lets a log
      // reader find the bad key.
      EXPECT_NE(
          why.find(std::string(place.named) + " \"" + text + "\" is not URL-encoded: bad escape"),
          std::string::npos)
          << why;
      EXPECT_EQ(r.next_marker, "before");
      EXPECT_TRUE(r.contents.empty());
    }
    // The same text from a store that did not encode is a key like any other.
    ExpectPage(PageOf(text, false), text, text);
  }
  ListObjectsResult r;
  std::string why;
  // The key itself would decode, so the refusal can only come from the encoding name.
  std::string other = PageOf("a%20b", true);
  other.replace(other.find(">url<"), 5, ">base64<");
  EXPECT_FALSE(XmlReader::ReadListObjects(other, &r, &why));
  EXPECT_EQ(why, "EncodingType is \"base64\"");
}

TEST(XmlReader, ErrorBodies) {
  std::string code, message;
  EXPECT_TRUE(XmlReader::ReadError(
      R"(<?xml version="1.0"?><Error><Code>InvalidRange</Code><Message>The requested range is not satisfiable</Message><RequestId>1</RequestId></Error>)",
      &code, &message));
  EXPECT_EQ(code, "InvalidRange");
  EXPECT_EQ(message, "The requested range is not satisfiable");
  EXPECT_TRUE(XmlReader::ReadError("<Error><Code>SlowDown</Code></Error>", &code, &message));
  EXPECT_EQ(code, "SlowDown");
  // Message is optional and is written as empty, replacing the text left by the call before.
  EXPECT_EQ(message, "");
  // A Code that is absent or empty, another root, an unclosed document and an empty body all fail,
  // so a caller that gets true always has a code.
  EXPECT_FALSE(XmlReader::ReadError("<Error><Message>m</Message></Error>", &code, &message));
  EXPECT_FALSE(XmlReader::ReadError("<Error><Code></Code></Error>", &code, &message));
  EXPECT_FALSE(XmlReader::ReadError("<Other><Code>X</Code></Other>", &code, &message));
  EXPECT_FALSE(XmlReader::ReadError("<Error><Code>X</Code>", &code, &message));
  EXPECT_FALSE(XmlReader::ReadError("", &code, &message));
}

TEST(XmlReader, MultipartAnswers) {
  CreateMultipartUploadResult created;
  std::string why;
  EXPECT_TRUE(XmlReader::ReadCreateMultipartUpload(
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>id-1</UploadId>"
      "</InitiateMultipartUploadResult>",
      &created, &why));
  EXPECT_EQ(created.upload_id, "id-1");
  // An empty UploadId is refused like a missing one, since later calls could not name the upload
  // with it.
  EXPECT_FALSE(XmlReader::ReadCreateMultipartUpload(
      "<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>", &created,
      &why));

  CompleteMultipartUploadResult done;
  for (const char* root : {"CompleteMultipartUploadResult", "CompleteMultipartUploadResponse"}) {
    std::string doc =
        std::string("<") + root + "><Location>l</Location><ETag>\"e-3\"</ETag></" + root + ">";
    EXPECT_TRUE(XmlReader::ReadCompleteMultipartUpload(doc, &done, &why)) << why;
    // The quotes are part of the ETag value and are kept.
    EXPECT_EQ(done.etag, "\"e-3\"");
    EXPECT_EQ(done.location, "l");
  }
  // S3 can report a failed completion in the body of a 200 answer, so an Error root must not pass
  // as success.
  EXPECT_FALSE(XmlReader::ReadCompleteMultipartUpload("<Error><Code>InternalError</Code></Error>",
                                                      &done, &why));
  EXPECT_FALSE(XmlReader::ReadCompleteMultipartUpload(
      "<CompleteMultipartUploadResult><Location>l</Location></CompleteMultipartUploadResult>",
      &done, &why));
}

// Compares the whole text, so the order of parts, the gap between 1 and 4 and the lack of
// indentation all count. The XML declaration is added by pugixml on saving; in element text it
// escapes < and & but leaves quotes alone.
TEST(XmlReader, CompletionDocument) {
  EXPECT_EQ(XmlReader::WriteCompleteMultipartUpload({{1, "\"a\""}, {4, "b<&"}}),
            "<?xml version=\"1.0\"?><CompleteMultipartUpload "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part><PartNumber>1</"
            "PartNumber><ETag>\"a\"</ETag></Part><Part><PartNumber>4</PartNumber><ETag>b&lt;&amp;</"
            "ETag></Part></CompleteMultipartUpload>");
}

TEST(XmlReader, ParseSize) {
  // Starts at a value ParseSize cannot produce, so the 0 below must have been written by the call.
  int64_t v = -1;
  EXPECT_TRUE(XmlReader::ParseSize("0", &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(XmlReader::ParseSize("9223372036854775807", &v));
  EXPECT_EQ(v, INT64_MAX);
  // 9223372036854775808 has 19 digits and is stopped by the overflow check, while the 20 nines are
  // already stopped by the length limit. Signs, blanks and the x fail as non-digits.
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "9223372036854775808", "99999999999999999999", "0x10"}) {
    EXPECT_FALSE(XmlReader::ParseSize(bad, &v)) << bad;
  }
}

}  // namespace
}  // namespace s3
