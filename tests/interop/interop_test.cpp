// The HTTP client against real servers: nginx (kept connections, redirects,
// error pages, basic authentication), tinyproxy as the proxy, python3's
// http.server (HTTP/1.0 bodies that end with the connection) and a cpp-httplib
// server (chunked bodies, cookies, forms).
#include <gtest/gtest.h>
#include <httplib.h>

#include "http/exceptions.h"
#include "http/http.h"
#include "servers.h"

using namespace ts;
using namespace interop;

namespace {

const std::string kHello = "hello from nginx\n";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// One nginx for the whole suite.
class NginxTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    nginx = new TNginx(
        "    location = /conn { return 200 \"$connection\"; }\n"
        "    location = /chain1 { return 302 /chain2; }\n"
        "    location = /chain2 { return 301 /hello.txt; }\n"
        "    location = /see-other { return 303 /hello.txt; }\n"
        "    location = /post-again { return 302 /conn; }\n"
        "    location = /gone { return 500; }\n"
        "    location = /cookie { add_header Set-Cookie \"n=1; path=/\"; return 200 \"set\"; }\n"
        "    location = /echo-cookie { return 200 \"$http_cookie\"; }\n"
        "    location /private/ { auth_basic \"notes\"; auth_basic_user_file htpasswd; }\n"
        "    error_page 404 /404.html;\n");
    nginx->Dir().Write("www/hello.txt", kHello);
    nginx->Dir().Write("www/404.html", "<p>no such note</p>\n");
    nginx->Dir().Write("www/big.bin", Pattern(300000));
    nginx->Dir().Write("www/private/secret.txt", "the secret\n");
    nginx->Dir().Write("htpasswd", "snap:{PLAIN}s3cret\n");
    nginx->Run();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(nginx->Ready()) << nginx->Log();
    http.HandleRedirects = true;
    http.ReadTimeout = 10000;
    http.SetCookieManager(&cookies);
    http.OnDisconnected = [this](TObject*) { ++disconnects; };
  }

  std::string Url(const std::string& path) { return nginx->Base() + path; }

  static TNginx* nginx;
  TNetCookieManager cookies{nullptr};
  TNetHTTP http{nullptr};
  int disconnects = 0;
};

TNginx* NginxTest::nginx = nullptr;

}  // namespace

TEST_F(NginxTest, KeptConnectionsAndCountedBodies) {
  std::string first = http.GetText(Url("/conn"));
  EXPECT_EQ(http.GetText(Url("/hello.txt")), kHello);
  EXPECT_EQ(http.GetText("/conn"), first);  // the same connection throughout
  EXPECT_EQ(disconnects, 0);

  TMemoryStream big;
  http.GetToStream("/big.bin", big);
  EXPECT_EQ(big.DataString(), Pattern(300000));

  // A POST opens a connection of its own, which nginx keeps for HTTP/1.0 too,
  // and the next GET goes on over it.
  TStringList form;
  form.Add("a=1");
  std::string posted = http.PostForm(Url("/conn"), form);
  EXPECT_NE(posted, first);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(http.IsConnected());
  EXPECT_EQ(http.GetText("/conn"), posted);
  http.Disconnect();
}

TEST_F(NginxTest, Redirects) {
  std::vector<std::string> locations;
  http.OnRedirect = [&](TObject*, std::string& dest, int, bool&, TNetHTTPMethod&) { locations.push_back(dest); };
  EXPECT_EQ(http.GetText(Url("/chain1")), kHello);
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[1], Url("/hello.txt"));

  // After a POST: 303 fetches the new resource, 302 sends the form again.
  TStringList form;
  form.Add("a=1");
  EXPECT_EQ(http.PostForm(Url("/see-other"), form), kHello);
  EXPECT_EQ(http.Request().Method, TNetHTTPMethod::hmGet);
  EXPECT_FALSE(http.PostForm(Url("/post-again"), form).empty());
  EXPECT_EQ(http.Request().Method, TNetHTTPMethod::hmPost);

  http.HandleRedirects = false;
  http.OnRedirect = nullptr;
  try {
    http.GetText(Url("/chain1"));
    FAIL() << "redirect followed";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode, 302);
    EXPECT_EQ(e.Message(), "HTTP/1.1 302 Moved Temporarily");
    EXPECT_NE(e.ErrorMessage.find("302"), std::string::npos);
  }
  http.Disconnect();
}

TEST_F(NginxTest, ErrorPagesBecomeProtocolErrors) {
  try {
    http.GetText(Url("/missing"));
    FAIL() << "no error";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode, 404);
    EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ErrorMessage, "<p>no such note</p>\n");
  }
  EXPECT_EQ(disconnects, 0);
  try {
    http.GetText(Url("/gone"));
    FAIL() << "no error";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode, 500);
    EXPECT_NE(e.ErrorMessage.find("500 Internal Server Error"), std::string::npos);
  }
  // nginx ends the connection after a 500 ("Connection: close"); the next
  // request opens a new one.
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(http.GetText(Url("/hello.txt")), kHello);
  http.Disconnect();
}

TEST_F(NginxTest, BasicAuthentication) {
  EXPECT_THROW(http.GetText(Url("/private/secret.txt")), ENetHTTPProtocolException);
  http.HTTPOptions.Include(TNetHTTPOption::hoInProcessAuth);
  http.Request().Username = "snap";
  http.Request().Password = "wrong";
  try {
    http.GetText(Url("/private/secret.txt"));
    FAIL() << "wrong password accepted";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode, 401);
  }
  http.Request().SetAuthentication(nullptr);
  http.Request().Password = "s3cret";
  EXPECT_EQ(http.GetText(Url("/private/secret.txt")), "the secret\n");
  // Credentials from the URL.
  TNetHTTP other(nullptr);
  other.HTTPOptions.Include(TNetHTTPOption::hoInProcessAuth);
  EXPECT_EQ(other.GetText("http://snap:s3cret@127.0.0.1:" + std::to_string(nginx->Port()) + "/private/secret.txt"),
            "the secret\n");
  http.Disconnect();
}

TEST_F(NginxTest, CookiesSetByTheServerGoBack) {
  EXPECT_EQ(http.GetText(Url("/cookie")), "set");
  EXPECT_EQ(http.GetText(Url("/echo-cookie")), "n=1");
  http.Disconnect();
}

TEST_F(NginxTest, ThroughTinyproxy) {
  ASSERT_TRUE(Installed("tinyproxy"));
  TTinyproxy proxy;
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  EXPECT_EQ(http.GetText(Url("/hello.txt")), kHello);
  TMemoryStream big;
  http.GetToStream(Url("/big.bin"), big);
  EXPECT_EQ(big.DataString(), Pattern(300000));
  EXPECT_EQ(http.GetText(Url("/chain1")), kHello);
  EXPECT_EQ(http.GetText(Url("/cookie")), "set");
  EXPECT_EQ(http.GetText(Url("/echo-cookie")), "n=1");
  TStringList form;
  form.Add("a=1");
  EXPECT_FALSE(http.PostForm(Url("/conn"), form).empty());
  EXPECT_THROW(http.GetText(Url("/missing")), ENetHTTPProtocolException);
  http.Disconnect();
}

TEST(PythonServer, BodiesThatEndWithTheConnection) {
  const std::string body = Pattern(100000);
  TPythonServer server(body);
  ASSERT_TRUE(server.Ready()) << server.Log();
  TNetHTTP http(nullptr);
  http.ReadTimeout = 10000;
  int disconnects = 0;
  http.OnDisconnected = [&](TObject*) { ++disconnects; };
  EXPECT_EQ(http.GetText(server.Base() + "/until-close"), body);
  EXPECT_EQ(http.Response().ServerVersion, TNetHTTPProtocolVersion::pv1_0);
  EXPECT_FALSE(http.Response().HasContentLength());
  EXPECT_FALSE(http.IsConnected());
  EXPECT_EQ(disconnects, 1);
  // A file comes with its length; the server still closes after it, and the
  // client opens a new connection for the next request.
  EXPECT_EQ(http.GetText("/static.txt"), "static file\n");
  EXPECT_EQ(http.GetText("/static.txt"), "static file\n");
  try {
    http.GetText("/nothing-here");
    FAIL() << "no error";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode, 404);
  }
  http.Disconnect();
}

namespace {

// A cpp-httplib server on its own thread.
class THttplibServer {
public:
  THttplibServer() {
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        static const char* pieces[] = {"hello ", "chunked ", "world"};
        (void)offset;
        for (const char* piece : pieces) sink.write(piece, std::strlen(piece));
        sink.done();
        return true;
      });
    });
    server_.Post("/users/login", [](const httplib::Request& req, httplib::Response& res) {
      if (req.body == "data[User][username]=me&data[User][password]=p%26w") {
        res.set_header("Set-Cookie", "session=abc; Path=/");
        res.set_redirect("/users/home", 302);
      } else {
        res.set_content("data[User][username] form again: " + req.body, "text/html");
      }
    });
    auto home = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("home " + req.method + " " + req.get_header_value("Cookie") + " " + req.body, "text/plain");
    };
    server_.Post("/users/home", home);
    server_.Get("/users/home", home);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~THttplibServer() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(HttplibServer, ChunkedBodiesAndALoginWithCookies) {
  THttplibServer server;
  TNetCookieManager cookies(nullptr);
  TNetHTTP http(nullptr);
  http.HandleRedirects = true;
  http.ReadTimeout = 10000;
  http.SetCookieManager(&cookies);
  EXPECT_EQ(http.GetText(server.Base() + "/chunked"), "hello chunked world");
  EXPECT_EQ(http.Response().RawHeaders().ValueOf("Transfer-Encoding"), "chunked");
  EXPECT_EQ(http.GetText("/chunked"), "hello chunked world");

  // The login as the snap client sends it: two form lines, a 302 answered by
  // sending the form again, with the session cookie.
  TStringList login;
  login.Add("data[User][username]=me");
  login.Add("data[User][password]=p&w");
  EXPECT_EQ(http.PostForm(server.Base() + "/users/login", login),
            "home POST session=abc data[User][username]=me&data[User][password]=p%26w");
  EXPECT_EQ(http.GetText("/users/home"), "home GET session=abc ");
  http.Disconnect();
}
