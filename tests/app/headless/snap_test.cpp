// The snap pipeline over the headless desktop, with a scripted stand-in for
// the window and the HTTP client.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "app/snap.h"
#include "platform/headless/control.h"
#include "platform/headless/desktop.h"
#include "runtime/codepage.h"
#include "runtime/exception.h"
#include "tests/support/wire.h"
#include "ui/clipboard.h"

using namespace ts;
namespace hl = platform::headless;

namespace {

// The service's answers: its sign-in page (the probe of a client not signed
// in), and what it says when a note is stored.
const std::string kLoginPage = testwire::Wire("answer-login.html");
const std::string kPlainPage = "<p>hello</p>";
const std::string kStored = testwire::Wire("answer-stored.html");

struct Request {
  std::string method, url;
  std::vector<std::string> lines;
};

class FakeHost : public TSnapHost, public TServiceTransport {
public:
  std::vector<std::string> log;  // balloons, cues, enable changes in order
  std::vector<Request> requests;
  std::deque<std::function<std::string()>> answers;
  std::vector<std::string> memo;
  bool autoCopy = false;
  bool noteSource = false, guardSecrets = true;
  bool enabled = true;
  std::string id = "me", password = "secret", base = "http://svc/pinleaf2";
  int processed = 0;
  std::function<void()> onProcessMessages;

  void ClearBalloon() override { log.push_back("clear"); }
  void TitleBalloon(TBalloonInfoIconFlag icon, const std::string& title) override {
    log.push_back("balloon " + std::to_string(icon) + " " + title);
  }
  void FullBalloon(TBalloonInfoIconFlag icon, const std::string& title, const std::string& text) override {
    log.push_back("balloon " + std::to_string(icon) + " " + title + " [" + text + "]");
  }
  bool AutoCopy() override { return autoCopy; }
  bool NoteSource() override { return noteSource; }
  bool GuardSecrets() override { return guardSecrets; }
  TServiceAccount Account() override { return {base, id, password, ""}; }
  void SetSendEnabled(bool e) override {
    enabled = e;
    log.push_back(e ? "enable" : "disable");
  }
  void ShowResponse(const std::string& r) override { memo.push_back(r); }
  void ProcessMessages() override {
    ++processed;
    if (onProcessMessages) onProcessMessages();
  }
  void PlayCue(int index) override { log.push_back("cue " + std::to_string(index)); }
  std::string Answer() {
    if (answers.empty()) throw std::logic_error("unexpected request");
    auto a = answers.front();
    answers.pop_front();
    return a();
  }
  std::string GetText(const std::string& url) override {
    requests.push_back({"GET", url, {}});
    return Answer();
  }
  std::string PostForm(const std::string& url, const TStringList& lines) override {
    Request r{"POST", url, {}};
    for (int i = 0; i < lines.Count(); ++i) r.lines.push_back(lines[i]);
    requests.push_back(r);
    return Answer();
  }
  std::string PostJson(const std::string& url, const std::string& json, const std::string&) override {
    requests.push_back({"POST", url, {json}});
    return Answer();
  }
  void Delete(const std::string& url, const std::string&) override {
    requests.push_back({"DELETE", url, {}});
    Answer();
  }
  void Script(std::initializer_list<std::string> pages) {
    for (const auto& p : pages) answers.push_back([p] { return p; });
  }
};

class Snap : public ::testing::Test {
protected:
  void SetUp() override {
    hl::ResetDesktop();
    hl::SetAnsiCodePage(932);
    hl::SetTickCount(100000);
    hl::SetLocalTime({2026, 12, 8, 2, 14, 30, 15, 123});
  }
  void TearDown() override { hl::UseRealClock(); }
  void Copy(const std::string& utf8) { hl::SetClipboardUnicodeText(Utf8ToUtf16(utf8)); }
  FakeHost host;
  TServiceClient service{host};
  TSnapPipeline snap{host, service};
};

}  // namespace

TEST_F(Snap, StoredNoteWithLoginFollowsTheStepsInOrder) {
  Copy("  hello world \r\n");
  host.Script({kLoginPage, kPlainPage, kStored});
  snap.Run();
  ASSERT_EQ(host.requests.size(), 3u);
  EXPECT_EQ(host.requests[0].method, "GET");
  EXPECT_EQ(host.requests[0].url, "http://svc/pinleaf2/posts/nop/?0");
  EXPECT_EQ(host.requests[1].url, "http://svc/pinleaf2/users/login");
  EXPECT_EQ(host.requests[1].lines,
            (std::vector<std::string>{"data[User][username]=me", "data[User][password]=secret"}));
  EXPECT_EQ(host.requests[2].url, "http://svc/pinleaf2/posts/addpinleaf");
  ASSERT_EQ(host.requests[2].lines.size(), 1u);
  EXPECT_EQ(host.requests[2].lines[0],
            "data[Param][xmldata]=<xml><post><title></title><body>%20%20%68%65%6C%6C%6F%20%77%6F%72%6C%64%20%0D%0A"
            "</body><color>11270143</color><paperid>20261208143015123</paperid></post></xml>")
      << "the untrimmed clipboard text, stamped with the time of the snap (not after the login's pause)";
  EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "cue 0", "balloon 1 start []", "disable",
                                                "balloon 1 complete! [  hello world \r\n...]", "enable", "cue 1"}));
  EXPECT_EQ(host.memo, (std::vector<std::string>{kLoginPage, kPlainPage, kStored}));
  EXPECT_EQ(snap.LastSentText(), "  hello world \r\n");
  EXPECT_EQ(hl::Sleeps(), (std::vector<uint32_t>{300}));
}

TEST_F(Snap, ThrottleCountsFromTheLastAnsweredUpload) {
  Copy("first");
  host.Script({kPlainPage, kStored});
  snap.Run();
  const uint32_t sent = snap.LastSendTime();
  host.log.clear();
  Copy("second");
  hl::SetTickCount(sent + 3200);
  snap.Run();
  EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "balloon 3 wait for 1.8 seconds!"}));
  hl::SetTickCount(sent + 4999);
  host.log.clear();
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 wait for 0.0 seconds!");
  hl::SetTickCount(sent + 5000);
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(host.requests.size(), 4u) << "at 5000 ms the snap runs";
}

TEST_F(Snap, ThrottleSurvivesTheTickCountWrapping) {
  hl::SetTickCount(0xFFFFFF00u);
  Copy("x");
  host.Script({kPlainPage, kStored});
  snap.Run();
  hl::SetTickCount(0x00000100u);  // 512 ms later, across the wrap
  Copy("y");
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 wait for 4.5 seconds!");
}

TEST_F(Snap, ClipboardRefusals) {
  hl::SetClipboardNonText();
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 not text!");
  hl::SetClipboardEmpty();
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 not text!");
  Copy(" \r\n\t ");
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 no data!");
  Copy("\xE3\x80\x80");  // a full-width space is text
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(host.requests.size(), 2u);
  EXPECT_TRUE(host.requests.size() == 2 && host.log.back() == "cue 1");
}

TEST_F(Snap, SameTextAgainIsRefusedEvenWithOtherBlanks) {
  Copy("note");
  host.Script({kPlainPage, "refused"});
  snap.Run();
  EXPECT_NE(std::find(host.log.begin(), host.log.end(), "balloon 3 cannot send data."), host.log.end());
  hl::AdvanceClock(6000);
  Copy("\r\n note \n");
  host.log.clear();
  snap.Run();
  EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "balloon 3 same data!"}));
  EXPECT_EQ(host.requests.size(), 2u);
}

TEST_F(Snap, LoginRefusedKeepsTheThrottleAndTheLastText) {
  Copy("note");
  host.Script({kLoginPage, kLoginPage});
  snap.Run();
  EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "cue 0", "balloon 1 start []", "disable", "enable",
                                                "balloon 3 cannot login!"}));
  EXPECT_EQ(snap.LastSendTime(), 0u);
  EXPECT_EQ(snap.LastSentText(), "");
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(host.requests.size(), 4u) << "a press right after a refused login is not throttled";
  EXPECT_EQ(host.requests[2].url, "http://svc/pinleaf2/posts/nop/?313");
}

TEST_F(Snap, ErrorAfterDisablingLeavesTheTriggerDisabled) {
  Copy("note");
  host.answers.push_back([]() -> std::string { throw Exception("Socket Error # 10061\r\nConnection refused."); });
  EXPECT_THROW(snap.Run(), Exception);
  EXPECT_FALSE(host.enabled);
  EXPECT_EQ(host.log.back(), "disable");
  EXPECT_EQ(snap.LastSendTime(), 0u);
}

TEST_F(Snap, ClipboardThatCannotBeOpenedRaisesBeforeAnythingIsSent) {
  Copy("note");
  hl::SetClipboardRefusesOpen(true);
  try {
    snap.Run();
    FAIL();
  } catch (const EClipboardException& e) {
    EXPECT_EQ(e.Message(), "クリップボードを開くことができません");
  }
  EXPECT_TRUE(host.requests.empty());
  EXPECT_TRUE(host.enabled);
}

TEST_F(Snap, AutoCopyPressesCtrlCAndPumpsThreeTimes) {
  host.autoCopy = true;
  Copy("old");
  hl::SetKeyStrokeHook([](const hl::KeyStroke& k) {
    if (k.virtualKey == 67 && k.flags == 0) hl::SetClipboardUnicodeText(u"copied");
  });
  host.Script({kPlainPage, kStored});
  snap.Run();
  hl::SetKeyStrokeHook(nullptr);
  const auto& keys = hl::KeyStrokes();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].virtualKey, 162u);
  EXPECT_EQ(keys[1].virtualKey, 67u);
  EXPECT_EQ(keys[2].flags, 2u);
  EXPECT_EQ(keys[3].virtualKey, 162u);
  EXPECT_EQ(keys[3].flags, 2u);
  EXPECT_EQ(host.processed, 3);
  EXPECT_EQ(snap.LastSentText(), "copied");
  EXPECT_EQ(hl::Sleeps().front(), 30u);
}

TEST_F(Snap, WithoutAutoCopyNoKeystrokeIsSent) {
  Copy("text");
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_TRUE(hl::KeyStrokes().empty());
  EXPECT_EQ(host.processed, 0);
}

TEST_F(Snap, TextChangedDuringTheRequestsIsTheOneSent) {
  Copy("old");
  host.answers.push_back([this] {
    Copy("new text");
    return kPlainPage;
  });
  host.Script({kStored});
  snap.Run();
  EXPECT_NE(host.requests[1].lines[0].find("<body>%6E%65%77%20%74%65%78%74</body>"), std::string::npos);
  EXPECT_EQ(snap.LastSentText(), "new text");
  EXPECT_NE(host.log[4].find("[new text...]"), std::string::npos) << host.log[4];
}

TEST_F(Snap, NothingIsLostToTheCodePage) {
  // Hangul, an accented letter and an emoji have no place in code page 932.
  const std::string text = "\xED\x95\x9C \xC3\xA9 \xF0\x9F\x98\x80";
  Copy(text);
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_NE(host.requests[1].lines[0].find("<body>%ED%95%9C%20%C3%A9%20%F0%9F%98%80</body>"), std::string::npos);
  EXPECT_EQ(snap.LastSentText(), text);
}

// Where no program may press keys in another (a Wayland session), the
// auto-copy takes the text selected now from the primary selection, and the
// clipboard only when nothing is selected.
TEST_F(Snap, AutoCopyWithoutKeysTakesThePrimarySelectionElseTheClipboard) {
  hl::SetSelectionCopy(platform::SelectionCopy::PrimarySelection);
  host.autoCopy = true;
  const std::string selected = "\xE9\x81\xB8\xE6\x8A\x9E \xF0\x9F\x8D\x80 <b>";  // 選択 🍀 <b>
  hl::SetPrimarySelection(Utf8ToUtf16(selected));
  Copy("on the clipboard");
  host.answers.push_back([] {
    // The user selects something else while the requests run: the snap
    // keeps what was selected at the press, as a copy would.
    hl::SetPrimarySelection(u"selected later");
    return kPlainPage;
  });
  host.Script({kStored});
  snap.Run();
  EXPECT_TRUE(hl::KeyStrokes().empty()) << "no keystroke is synthesised";
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_NE(host.requests[1].lines[0].find("<body>%E9%81%B8%E6%8A%9E%20%F0%9F%8D%80%20%3C%62%3E</body>"),
            std::string::npos)
      << host.requests[1].lines[0];
  EXPECT_EQ(snap.LastSentText(), selected);
  EXPECT_EQ(host.log[4], "balloon 1 complete! [" + Utf8ToSystem(selected) + "...]");
  EXPECT_EQ(hl::PrimarySelectionReads(), 1);

  // Nothing selected: the clipboard's text, read as without auto-copy.
  hl::SetTickCount(200000);
  hl::SetPrimarySelection(std::u16string());
  host.Script({kPlainPage, kStored});
  snap.Run();
  ASSERT_EQ(host.requests.size(), 4u);
  EXPECT_EQ(snap.LastSentText(), "on the clipboard");

  // A selection that cannot be read: the clipboard too.
  hl::SetTickCount(300000);
  hl::SetPrimarySelection(std::nullopt);
  Copy("clipboard again");
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(snap.LastSentText(), "clipboard again");
  EXPECT_TRUE(hl::KeyStrokes().empty());

  // The same selection as the last note: refused as the clipboard's would be.
  hl::SetTickCount(400000);
  hl::SetPrimarySelection(u"  clipboard again\n");
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 same data!");

  // Without auto-copy the primary selection is not looked at.
  host.autoCopy = false;
  hl::SetTickCount(500000);
  hl::SetPrimarySelection(u"selected, not sent");
  Copy("copied by the user");
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(snap.LastSentText(), "copied by the user");
  EXPECT_EQ(hl::PrimarySelectionReads(), 4);
}

// Where it came from: the window that had the focus when the hotkey was
// pressed (before the copy keystroke) titles the note, the page's address
// is its last line; the checks, the excerpt and the last sent text are the
// copied text's alone. Switched off, nothing of it is asked or sent.
TEST_F(Snap, NotesTheWindowAndThePageOnlyWhenSwitchedOn) {
  const std::string windowTitle = "\xE7\x84\xA1\xE9\xA1\x8C - \xE3\x83\xA1\xE3\x83\xA2\xE5\xB8\xB3";  // 無題 - メモ帳
  hl::SetForegroundWindowInfo(windowTitle, "notepad.exe");
  Copy("quoted");
  hl::SetClipboardSourceUrl("https://example.com/a?b=1");
  host.Script({kPlainPage, kStored});
  snap.Run();
  EXPECT_EQ(hl::ForegroundWindowAsked(), 0) << "off: the focused window is not even asked";
  EXPECT_EQ(host.requests[1].lines[0],
            "data[Param][xmldata]=<xml><post><title></title><body>%71%75%6F%74%65%64</body><color>11270143</color>"
            "<paperid>20261208143015123</paperid></post></xml>");

  host.noteSource = true;
  host.autoCopy = true;
  hl::SetTickCount(200000);
  // The copy keystroke makes the focused window say something else (a
  // dialog, another tab): the title is the one from before it.
  hl::SetKeyStrokeHook([&](const hl::KeyStroke& k) {
    if (k.virtualKey != 67 || k.flags != 0) return;
    hl::SetForegroundWindowInfo("after the copy", "other.exe");
    Copy("new\r\nquote");
    hl::SetClipboardSourceUrl("https://example.com/page");
  });
  host.Script({kPlainPage, kStored});
  snap.Run();
  hl::SetKeyStrokeHook(nullptr);
  EXPECT_EQ(hl::ForegroundWindowAsked(), 1);
  ASSERT_EQ(host.requests.size(), 4u);
  const std::string& doc = host.requests[3].lines[0];
  EXPECT_NE(doc.find("<title>" + PercentEncodeAll(windowTitle + " (notepad.exe)") + "</title>"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<body>" + PercentEncodeAll("new\r\nquote\r\n\r\nhttps://example.com/page") + "</body>"),
            std::string::npos)
      << doc;
  EXPECT_EQ(snap.LastSentText(), "new\r\nquote");
  EXPECT_EQ(host.log[host.log.size() - 3], "balloon 1 complete! [new\r\nquote...]");

  // The same text from another page is the same data.
  hl::SetTickCount(300000);
  host.autoCopy = false;
  Copy("new\r\nquote");
  hl::SetClipboardSourceUrl("https://example.com/other");
  snap.Run();
  EXPECT_EQ(host.log.back(), "balloon 3 same data!");

  // An address that is not a page's, or that carries a key, is left out.
  for (const std::string& url : {std::string("javascript:alert(1)"),
                                 std::string("https://s3.example/x?X-Amz-Credential=AKIAIOSFODNN7EXAMPLE")}) {
    hl::AdvanceClock(6000);
    Copy("plain " + url.substr(0, 4));
    hl::SetClipboardSourceUrl(url);
    host.Script({kPlainPage, kStored});
    snap.Run();
    EXPECT_NE(host.requests.back().lines[0].find("<body>" + PercentEncodeAll("plain " + url.substr(0, 4)) + "</body>"),
              std::string::npos)
        << url;
  }
}

// A text that looks like a secret, or that its program marked secret, is
// held back before "start": no request, no cue, nothing kept, the last sent
// text and time as they were. The guard can be turned off; the mark cannot.
TEST_F(Snap, SecretsAreHeldBackBeforeAnythingLeaves) {
  struct Keeper : TNoteKeeper {
    int written = 0, settled = 0;
    void WriteAhead(TSnapNote&) override { ++written; }
    std::string Settle(const TSnapNote&) override {
      ++settled;
      return {};
    }
  } keeper;
  TSnapPipeline guarded(host, service, &keeper);
  Copy("first note");
  host.Script({kPlainPage, kStored});
  guarded.Run();
  ASSERT_EQ(keeper.written, 1);
  const uint32_t sentAt = guarded.LastSendTime();

  const std::pair<std::string, std::string> secrets[] = {
      {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE", "an AWS access key id"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       "a private key block"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "a JSON web token"},
      {"4111 1111 1111 1111", "a payment card number"},
  };
  for (const auto& [text, kind] : secrets) {
    hl::AdvanceClock(6000);
    host.log.clear();
    Copy(text);
    guarded.Run();
    EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "balloon 3 not sent: looks like a secret [" + kind + "]"}));
  }
  hl::AdvanceClock(6000);
  host.log.clear();
  Copy("an ordinary password manager copy");
  hl::SetClipboardMarkedSecret(true);
  host.guardSecrets = false;
  guarded.Run();
  EXPECT_EQ(host.log, (std::vector<std::string>{"clear", "balloon 3 not sent: marked secret by its program"}));
  EXPECT_EQ(host.requests.size(), 2u) << "no request after the first note";
  EXPECT_EQ(keeper.written, 1);
  EXPECT_EQ(keeper.settled, 1);
  EXPECT_EQ(guarded.LastSentText(), "first note");
  EXPECT_EQ(guarded.LastSendTime(), sentAt);

  // Turned off by hand, the guard lets a text through.
  Copy("4111 1111 1111 1111");
  host.Script({kPlainPage, kStored});
  guarded.Run();
  EXPECT_EQ(host.requests.size(), 4u);
  EXPECT_EQ(guarded.LastSentText(), "4111 1111 1111 1111");
}

// A secret copied while the requests run does not replace the checked text.
TEST_F(Snap, ASecretCopiedDuringTheRequestsIsNotTheOneSent) {
  Copy("checked text");
  host.answers.push_back([this] {
    Copy("sk_live_4eC39HqLyjWDarjtT1zdp7dc");
    return kPlainPage;
  });
  host.Script({kStored});
  snap.Run();
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_NE(host.requests[1].lines[0].find("<body>" + PercentEncodeAll("checked text") + "</body>"), std::string::npos);
  EXPECT_EQ(snap.LastSentText(), "checked text");
  EXPECT_EQ(host.log[4], "balloon 1 complete! [checked text...]");
}

TEST(SnapExcerpt, TwentyCodeUnitsAndDots) {
  EXPECT_EQ(TSnapPipeline::Excerpt("abc"), "abc...");
  EXPECT_EQ(TSnapPipeline::Excerpt("abcdefghijklmnopqrstuvwxy"), "abcdefghijklmnopqrst...");
  std::string jp;
  for (int i = 0; i < 25; ++i) jp += "\xE3\x81\x82";  // あ
  EXPECT_EQ(TSnapPipeline::Excerpt(jp), jp.substr(0, 60) + "...");
  std::string emoji = std::string(19, 'a') + "\xF0\x9F\x98\x80" + "zz";
  EXPECT_EQ(TSnapPipeline::Excerpt(emoji), std::string(19, 'a') + "...") << "never half a surrogate pair";
  EXPECT_EQ(TSnapPipeline::Excerpt(""), "...");
}

TEST(SnapThrottle, SecondsWithOneDecimal) {
  EXPECT_EQ(TSnapPipeline::ThrottleTitle(3200), "wait for 1.8 seconds!");
  EXPECT_EQ(TSnapPipeline::ThrottleTitle(0), "wait for 5.0 seconds!");
  EXPECT_EQ(TSnapPipeline::ThrottleTitle(4999), "wait for 0.0 seconds!");
}
