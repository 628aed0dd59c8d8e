#include <gtest/gtest.h>

#include "http/authentication.h"
#include "http/headers.h"
#include "runtime/exception.h"
#include "runtime/text.h"

using namespace ts;

namespace {

TNetHeaderList Lines(std::initializer_list<const char*> lines) {
  TNetHeaderList list;
  for (const char* line : lines) list.Add(line);
  return list;
}

std::vector<std::string> All(const TStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

TEST(HeaderList, LooksUpNamesAndUnfoldsValues) {
  TNetHeaderList h = Lines({"Content-Length: 12", "X-A: one", "\tand two", "  and three ", "Set-cookie: a=1",
                            "set-cookie:b=2", "", " not a continuation", "NoColon"});
  EXPECT_EQ(h.FindName("content-length"), 0);
  EXPECT_EQ(h.FindName("CONTENT-LENGTH"), 0);
  EXPECT_EQ(h.NameOfLine(0), "CONTENT-LENGTH");
  EXPECT_EQ(h.ValueOf("Content-Length"), "12");
  EXPECT_EQ(h.ValueOf("x-a"), "one and two and three");
  EXPECT_EQ(h.ValueOf("Set-Cookie"), "a=1");
  EXPECT_EQ(h.ValueOf("missing"), "");
  EXPECT_EQ(h.ValueOfLine(99), "");
  EXPECT_EQ(h.ValueOfLine(-1), "");
  EXPECT_EQ(h.NameOfLine(8), "");
  TStringList cookies;
  h.CollectValues("SET-COOKIE", &cookies);
  EXPECT_EQ(All(cookies), (std::vector<std::string>{"a=1", "b=2"}));
  h.CollectValues("Set-cookie", nullptr);  // no destination: nothing to do

  h.UnfoldLines = false;
  EXPECT_EQ(h.ValueOf("X-A"), "one");
  h.CaseSensitiveNames = true;
  EXPECT_EQ(h.NameOfLine(4), "Set-cookie");

  // Another separator is looked for in the upper-cased line, a letter in it too.
  TNetHeaderList other = Lines({"left=1", "a x b", "b X c"});
  other.NameValueSeparator = "=";
  EXPECT_EQ(other.ValueOf("LEFT"), "1");
  other.NameValueSeparator = " X ";
  EXPECT_EQ(other.FindName("a"), 1);
  EXPECT_EQ(other.NameOfLine(2), "B");
  other.CaseSensitiveNames = true;
  EXPECT_EQ(other.FindName("a"), -1);
  EXPECT_EQ(other.FindName("B"), 2);
}

TEST(HeaderList, PutValueReplacesInPlaceAppendsAndRemoves) {
  TNetHeaderList h = Lines({"Host: a", "Cookie: x=1;", " y=2", "Accept: */*"});
  h.PutValue("cookie", "z=3");
  EXPECT_EQ(All(h), (std::vector<std::string>{"Host: a", "cookie: z=3", "Accept: */*"}));
  h.PutValue("User-Agent", "t");
  EXPECT_EQ(h[3], "User-Agent: t");
  h.PutValue("Cookie", "long; value");
  h.Insert(2, "\tcontinued");
  h.PutValue("Cookie", "");
  EXPECT_EQ(All(h), (std::vector<std::string>{"Host: a", "Accept: */*", "User-Agent: t"}));
  h.PutValue("Absent", "");
  EXPECT_EQ(h.Count(), 3);
  h.FoldLines = false;
  h.PutValue("Host", std::string(200, 'h') + " " + std::string(10, 'h'));
  EXPECT_EQ(h.Count(), 3);
}

TEST(HeaderList, FoldsLongValuesAtSeparatorsOnly) {
  // A Cookie header of about 2000 characters goes out as several lines.
  std::string value;
  for (int i = 0; value.size() < 2000; ++i) value += (i ? "; c" : "c") + IntToStr(i) + "=" + std::string(20, 'v');
  TNetHeaderList raw(1024);
  raw.Add("Host: h");
  raw.PutValue("Cookie", value);
  raw.Add("Accept: */*");
  ASSERT_GE(raw.Count(), 4);
  EXPECT_EQ(raw[1].rfind("Cookie: c0=", 0), 0u);
  for (int i = 2; i + 1 < raw.Count(); ++i) {
    EXPECT_EQ(raw[i][0], ' ');
    EXPECT_LE(raw[i].size(), 1030u);
  }
  EXPECT_LE(raw[1].size(), 1030u);
  EXPECT_EQ(raw.ValueOf("Cookie"), value);
  // Replacing it drops every old continuation line.
  raw.PutValue("Cookie", "short=1");
  EXPECT_EQ(All(raw), (std::vector<std::string>{"Host: h", "Cookie: short=1", "Accept: */*"}));
}

TEST(HeaderList, FoldingRespectsQuotesRunsAndExistingBreaks) {
  TNetHeaderList h;  // fold length 78
  std::string quoted = "\"" + std::string(50, 'q') + " " + std::string(50, 'q') + "\"";
  h.PutValue("X", "a " + quoted + " b");
  // No break inside the quotes: the quoted text stays on one line.
  ASSERT_EQ(h.Count(), 3);
  EXPECT_EQ(h[0], "X: a");
  EXPECT_EQ(h[1], " " + quoted);
  EXPECT_EQ(h[2], " b");
  // A run without space, tab or comma is never cut, however long.
  std::string run(300, 'r');
  EXPECT_EQ(All(h.FoldText("Y: " + run)), (std::vector<std::string>{"Y:", " " + run}));
  EXPECT_EQ(All(h.FoldText("Y:" + run)), (std::vector<std::string>{"Y:" + run}));
  // A break already in the text is kept and no second one is added.
  EXPECT_EQ(All(h.FoldText("Z: one,\r\n two")), (std::vector<std::string>{"Z: one,", " two"}));
  // Commas are break points too; short text is left whole.
  auto pieces = h.FoldText("W: " + std::string(70, 'a') + "," + std::string(20, 'b'));
  EXPECT_EQ(All(pieces), (std::vector<std::string>{"W: " + std::string(70, 'a') + ",", " " + std::string(20, 'b')}));
  EXPECT_EQ(All(h.FoldText("V: short, text")), (std::vector<std::string>{"V: short, text"}));
  // A bare line break in a value only continues the header; it cannot add one.
  // Nor can a bare CR or a bare LF, which many servers take for a line end;
  // unfolded, the value keeps its one line.
  for (const char* lineBreak : {"\r\n", "\r", "\n", "\n\r\n"}) {
    for (bool fold : {true, false}) {
      TNetHeaderList list;
      list.FoldLines = fold;
      list.PutValue("Referer", std::string("http://r/") + lineBreak + "Set-Cookie: evil=1");
      list.PutValue("Accept", "*/*");
      SCOPED_TRACE(std::string(fold ? "folded, " : "unfolded, ") + (lineBreak[1] ? "two" : "one") + " break bytes");
      EXPECT_EQ(list.FindName("Set-Cookie"), -1);
      EXPECT_EQ(list.Text().find_first_of("\r\n"), list.Text().find("\r\n"));
      for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list[i].find_first_of("\r\n"), std::string::npos) << i;
      EXPECT_EQ(list.ValueOf("Referer").substr(0, 9), "http://r/");
      EXPECT_NE(list.ValueOf("Referer").find("Set-Cookie: evil=1"), std::string::npos);
      EXPECT_EQ(list.ValueOf("Accept"), "*/*");
    }
  }
}

TEST(Base64, EncodesRfcVectorsAndRawBytes) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicCredentials("", ""), "Basic Og==");
}

TEST(RequestHeaders, DefaultsAndClear) {
  TNetRequestHeaderInfo r;
  EXPECT_EQ(r.Accept, "text/html, */*");
  EXPECT_EQ(r.UserAgent, "Mozilla/3.0 (compatible; text snap)");
  EXPECT_EQ(r.ContentLength(), -1);
  EXPECT_FALSE(r.HasContentLength());
  EXPECT_EQ(r.Authentication(), nullptr);
  r.Accept = "x";
  r.ContentType = "y";
  r.SetContentLength(5);
  r.CacheControl = "no-cache";
  r.Pragma = "p";
  r.CustomHeaders().Add("X-C: 1");
  r.BasicAuthentication = true;
  r.Clear();
  EXPECT_EQ(r.Accept, "text/html, */*");
  EXPECT_EQ(r.ContentType, "");
  EXPECT_FALSE(r.HasContentLength());
  EXPECT_FALSE(r.BasicAuthentication);
  // Cache control, pragma and custom headers survive a clear.
  EXPECT_EQ(r.CacheControl, "no-cache");
  EXPECT_EQ(r.Pragma, "p");
  EXPECT_EQ(r.CustomHeaders().Count(), 1);
}

TEST(RequestHeaders, WritesSetFieldsInWireOrder) {
  TNetRequestHeaderInfo r;
  r.Connection = "keep-alive";
  r.ContentType = "application/x-www-form-urlencoded";
  r.SetContentLength(0);
  r.Host = "h:8660";
  r.Referer = "http://r/";
  r.CustomHeaders().Add("User-Agent: custom");
  r.CustomHeaders().Add("Content-Type: again");
  r.ContentRangeStart = 100;
  r.WriteHeaders();
  EXPECT_EQ(All(r.RawHeaders()),
            (std::vector<std::string>{"Connection: keep-alive", "Content-Type: application/x-www-form-urlencoded",
                                      "Content-Length: 0", "User-Agent: Mozilla/3.0 (compatible; text snap)",
                                      "Content-Type: again", "Host: h:8660", "Accept: text/html, */*",
                                      "Referer: http://r/", "Range: bytes=100-"}));

  // No length, no range end, and the earlier raw lines are gone.
  TNetRequestHeaderInfo g;
  g.Host = "h";
  g.ContentRangeEnd = 9;
  g.RawHeaders().Add("Stale: 1");
  g.WriteHeaders();
  EXPECT_EQ(All(g.RawHeaders()),
            (std::vector<std::string>{"Host: h", "Accept: text/html, */*",
                                      "User-Agent: Mozilla/3.0 (compatible; text snap)", "Range: bytes=0-9"}));
}

TEST(RequestHeaders, DatesAreWrittenInTheirForms) {
  TNetRequestHeaderInfo r;
  r.LastModified = EncodeDateTime(1994, 11, 6, 8, 49, 37);
  r.WriteHeaders();
  EXPECT_EQ(r.RawHeaders().ValueOf("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.RawHeaders().ValueOf("If-Modified-Since"), FormatLocalDate(r.LastModified));
  EXPECT_EQ(r.RawHeaders().FindName("If-Modified-Since"), r.RawHeaders().Count() - 1);
}

TEST(RequestHeaders, BasicAuthorizationIsCreatedOnceAndKept) {
  TNetRequestHeaderInfo r;
  r.Username = "Aladdin";
  r.Password = "open sesame";
  r.WriteHeaders();
  EXPECT_EQ(r.RawHeaders().ValueOf("Authorization"), "");
  r.BasicAuthentication = true;
  r.WriteHeaders();
  EXPECT_EQ(r.RawHeaders().ValueOf("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_NE(r.Authentication(), nullptr);
  // The kept object answers from now on, whatever the record's fields say.
  r.Username = "other";
  r.BasicAuthentication = false;
  r.WriteHeaders();
  EXPECT_EQ(r.RawHeaders().ValueOf("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  r.SetAuthentication(nullptr);
  r.WriteHeaders();
  EXPECT_EQ(r.RawHeaders().FindName("Authorization"), -1);
}

TEST(ProxyHeaders, CredentialsFollowTheProxy) {
  TNetProxyConnectionInfo p;
  EXPECT_EQ(p.ProxyPort(), 0);
  TNetHeaderList headers;
  p.WriteCredentials(headers);
  EXPECT_EQ(headers.Count(), 0);
  p.SetProxyServer("proxy.local");
  p.SetProxyPort(3128);
  p.ProxyUsername = "u";
  p.ProxyPassword = "p";
  p.BasicAuthentication = true;
  p.WriteCredentials(headers);
  EXPECT_EQ(headers.ValueOf("Proxy-Authorization"), BasicCredentials("u", "p"));
  TNetAuthentication* kept = p.Authentication();
  ASSERT_NE(kept, nullptr);
  p.SetProxyServer("PROXY.local");
  p.SetProxyPort(3128);
  EXPECT_EQ(p.Authentication(), kept);
  p.SetProxyPort(8080);
  EXPECT_EQ(p.Authentication(), nullptr);
  p.WriteCredentials(headers);
  p.SetProxyServer("elsewhere");
  EXPECT_EQ(p.Authentication(), nullptr);
  p.Clear();
  EXPECT_EQ(p.ProxyServer(), "");
  EXPECT_EQ(p.ProxyUsername, "");
}

TEST(ResponseHeaders, ParsesTheHead) {
  TNetResponseHeaderInfo r;
  EXPECT_EQ(r.ContentType, "text/html");
  r.RawHeaders().SetText(
      "Location: /users/home\r\nServer: test\r\nContent-Range: bytes 10-19/100\r\nWWW-Authenticate: Basic "
      "realm=\"a\"\r\nWWW-Authenticate: Digest x\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: "
      " 42 \r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: 0\r\nPragma: no-cache\r\nConnection: close\r\n");
  r.ParseHeaders();
  EXPECT_EQ(r.Location, "/users/home");
  EXPECT_EQ(r.Server, "test");
  EXPECT_EQ(r.ContentRangeStart, 10);
  EXPECT_EQ(r.ContentRangeEnd, 19);
  EXPECT_EQ(All(r.WWWAuthenticate()), (std::vector<std::string>{"Basic realm=\"a\"", "Digest x"}));
  EXPECT_EQ(All(r.ProxyAuthenticate()), (std::vector<std::string>{"Basic realm=\"p\""}));
  EXPECT_EQ(r.ContentLength(), 42);
  EXPECT_TRUE(r.HasContentLength());
  EXPECT_EQ(r.ContentType, "");  // no "text/html" left over from the default
  EXPECT_NEAR(r.Date, HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT"), 1e-9);
  EXPECT_GT(r.Date, 0);
  // "Expires: 0" means now.
  EXPECT_NEAR(r.Expires, Now(), 1.0 / 24);
  EXPECT_EQ(r.Pragma, "no-cache");
  EXPECT_EQ(r.Connection, "close");

  r.RawHeaders().SetText("Content-Length: many\r\nExpires: 3600\r\nLast-Modified: never\r\n");
  r.ParseHeaders();
  EXPECT_EQ(r.ContentLength(), -1);
  EXPECT_FALSE(r.HasContentLength());
  EXPECT_EQ(r.ContentRangeStart, 0);
  EXPECT_EQ(r.LastModified, 0);
  EXPECT_NEAR(r.Expires - Now(), 1.0 / 24, 1.0 / 1440);
  EXPECT_EQ(r.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(r.Location, "");

  r.RawHeaders().SetText("Expires: -1\r\n");
  r.ParseHeaders();
  EXPECT_EQ(r.Expires, 0);
  r.RawHeaders().SetText("Content-Range: bytes x-9/10\r\n");
  EXPECT_THROW(r.ParseHeaders(), EConvertError);
}

TEST(RequestHeaders, ParsesAReceivedHead) {
  TNetRequestHeaderInfo r;
  r.RawHeaders().SetText("Accept: */*\r\nHost: h:81\r\nUser-Agent: ua\r\nRange: bytes=5-9 \r\nContent-Length: 3\r\n");
  r.ParseHeaders();
  EXPECT_EQ(r.Accept, "*/*");
  EXPECT_EQ(r.Host, "h:81");
  EXPECT_EQ(r.UserAgent, "ua");
  EXPECT_EQ(r.ContentRangeStart, 5);
  EXPECT_EQ(r.ContentRangeEnd, 9);
  EXPECT_EQ(r.ContentLength(), 3);
  r.RawHeaders().SetText("Range: bytes=a-\r\n");
  r.ParseHeaders();
  EXPECT_EQ(r.ContentRangeStart, 0);
  EXPECT_EQ(r.ContentRangeEnd, 0);
}

TEST(HeaderRecords, AssignCopiesEveryField) {
  TNetResponseHeaderInfo a;
  a.RawHeaders().SetText("Location: /x\r\nWWW-Authenticate: Basic\r\nContent-Length: 7\r\nServer: s\r\n");
  a.ParseHeaders();
  a.CacheControl = "cc";
  TNetResponseHeaderInfo b;
  b.Assign(a);
  EXPECT_EQ(b.Location, "/x");
  EXPECT_EQ(b.Server, "s");
  EXPECT_EQ(b.ContentLength(), 7);
  EXPECT_TRUE(b.HasContentLength());
  EXPECT_EQ(b.CacheControl, "cc");
  EXPECT_EQ(b.WWWAuthenticate().Count(), 1);
  EXPECT_EQ(b.RawHeaders().Text(), a.RawHeaders().Text());

  TNetRequestHeaderInfo r, s;
  r.Username = "u";
  r.Referer = "ref";
  r.BasicAuthentication = true;
  s.Assign(r);
  EXPECT_EQ(s.Username, "u");
  EXPECT_EQ(s.Referer, "ref");
  EXPECT_TRUE(s.BasicAuthentication);
}

TEST(BasicAuthentication, ReadsTheChallengeAndCountsAttempts) {
  TNetBasicAuthentication auth;
  TStringList challenges;
  challenges.Add("Digest realm=\"d\"");
  challenges.Add("Basic realm=\"pinleaf\", charset=\"UTF-8\"");
  auth.SetChallenges(challenges);
  EXPECT_EQ(auth.Next(), TNetAuthWhatsNext::wnAskTheProgram);
  EXPECT_EQ(auth.Realm, "pinleaf");
  EXPECT_EQ(auth.Attempts, 1);
  auth.SetUsername("user");
  auth.SetPassword("  spaced pass ");
  EXPECT_EQ(auth.Next(), TNetAuthWhatsNext::wnDoRequest);
  EXPECT_EQ(auth.Attempts, 2);
  // The password is used exactly as given, blanks included.
  EXPECT_EQ(auth.HeaderValue(), BasicCredentials("user", "  spaced pass "));
  auth.CurrentStep = 1;
  auth.Reset();
  EXPECT_EQ(auth.Attempts, 0);
  EXPECT_EQ(auth.CurrentStep, 0);
}
