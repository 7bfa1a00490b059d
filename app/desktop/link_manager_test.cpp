/*
 * Exercises the path of a link from raw text to the install handler, then the hand-off between two
 * real processes, and last the desktop files that register the scheme. The hand-off cases start
 * this same test binary again as the second launch. File work happens in temporary directories, so
 * the user's own desktop settings are not touched.
 */
#include "desktop/link_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/desktop_entry.h"
#include "desktop/link_handoff.h"
#include "desktop/scheme_handler.h"
#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;

// One row of the table below: the link given and the url expected back.
struct LinkCase {
  const char* name;
  const char* link;
  const char* url;  // nullptr: not an install link
};

class InstallConfigUrlTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(InstallConfigUrlTest, AcceptsOnlyHttpSubscriptions) {
  auto got = installConfigUrl(GetParam().link);
  // The null test comes first because comparing a std::string with a null pointer is undefined.
  if (!GetParam().url) {
    EXPECT_FALSE(got) << *got;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, GetParam().url);
  }
}

// In the first row %26 keeps the ampersand inside the url value; a bare one would end that value
// at token=a and begin a second query item. The refused rows each break one condition: the inner
// scheme, the host, an absolute url, the url item itself, the link's host or the link's scheme.
// The last argument turns the row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Links, InstallConfigUrlTest,
    ::testing::Values(
        LinkCase{"https", "lunvo://install-config?url=https%3A%2F%2Fsub.example%2Fs%3Ftoken%3Da%26b%3D1",
                 "https://sub.example/s?token=a&b=1"},
        LinkCase{"http_plain", "lunvo://install-config?url=http://sub.example/x", "http://sub.example/x"},
        LinkCase{"upper_scheme", "LUNVO://install-config?url=https%3A%2F%2Fa.example%2F", "https://a.example/"},
        LinkCase{"file_url", "lunvo://install-config?url=file%3A%2F%2F%2Fetc%2Fpasswd", nullptr},
        LinkCase{"javascript", "lunvo://install-config?url=javascript%3Aalert(1)", nullptr},
        LinkCase{"no_host", "lunvo://install-config?url=https%3A%2F%2F%2Fpath", nullptr},
        LinkCase{"relative", "lunvo://install-config?url=%2Fsub", nullptr},
        LinkCase{"no_url", "lunvo://install-config?name=x", nullptr},
        LinkCase{"other_host", "lunvo://open?url=https%3A%2F%2Fa.example%2F", nullptr},
        LinkCase{"other_scheme", "other://install-config?url=https%3A%2F%2Fa.example%2F", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one manager through four states: no handler, a first handler, a second in its place, and
// none again after destroy.
TEST(LinkManager, ASecondListenReplacesTheFirstAndEarlyLinksWait) {
  LinkManager links;
  std::vector<std::string> first, second;
  // The launch's own command-line link comes before the controller listens.
  links.handleLink("lunvo://install-config?url=https%3A%2F%2Fearly.example%2F");
  links.initAppLinksListen([&](const std::string& url) { first.push_back(url); });
  // The queued link is delivered by a zero timer, so it arrives only once events are processed.
  ASSERT_TRUE(waitFor([&] { return !first.empty(); }));
  EXPECT_EQ(first, std::vector<std::string>{"https://early.example/"});
  links.initAppLinksListen([&](const std::string& url) { second.push_back(url); });
  // With a handler set and nothing queued, handleLink calls it before returning, so the checks
  // below need no wait. Of these three links only the first has an http(s) url and the
  // install-config host.
  links.handleLink("lunvo://install-config?url=https%3A%2F%2Fb.example%2F");
  links.handleLink("lunvo://install-config?url=ftp%3A%2F%2Fb.example%2F");
  links.handleLink("lunvo://other");
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second, std::vector<std::string>{"https://b.example/"});
  links.destroy();
  // After destroy this link goes into the queue instead of to the old handler, so second keeps its
  // single entry.
  links.handleLink("lunvo://install-config?url=https%3A%2F%2Fc.example%2F");
  EXPECT_EQ(second.size(), 1u);
}

TEST(LinkManager, OpensOnlyWebUrls) {
  LinkManager links;
  std::vector<QString> opened;
  // The recorder takes the place of the desktop's URL handler, so no browser starts during the
  // test.
  links.setOpener([&](const QString& u) {
    opened.push_back(u);
    return true;
  });
  EXPECT_TRUE(links.canOpen("https://example.com/download"));
  EXPECT_TRUE(links.open("http://example.com/"));
  for (const char* bad : {"file:///etc/passwd", "lunvo://install-config?url=x", "javascript:alert(1)", "", "https://"}) {
    EXPECT_FALSE(links.canOpen(bad)) << bad;
    EXPECT_FALSE(links.open(bad)) << bad;
  }
  // Only the one accepted URL reached the opener; canOpen alone does not call it, and the refused
  // ones stop before it.
  EXPECT_EQ(opened, std::vector<QString>{"http://example.com/"});
}

TEST(LinkFromArguments, FindsOurSchemeOnly) {
  EXPECT_EQ(linkFromArguments({"/usr/bin/Lunvo", "--x", "lunvo://install-config?url=a"}),
            QString("lunvo://install-config?url=a"));
  // A link in position 0 is skipped, as that place belongs to the program name.
  EXPECT_EQ(linkFromArguments({"lunvo://not-the-program-name"}), QString());
  EXPECT_EQ(linkFromArguments({"/usr/bin/Lunvo", "https://a.example/"}), QString());
}

// Runs the receiver in this process and three short-lived senders in others: one with a web link,
// one with a file link and one with no link.
TEST(LinkHandoff, ASecondProcessForwardsItsLinkAndExitsZero) {
  QTemporaryDir runtime;
  QString socket = runtime.path() + "/Lunvo.links";
  LinkReceiver receiver;
  ASSERT_TRUE(receiver.listen(socket));
  struct stat st {};
  // Looks at the file itself: it must be a socket that its owner alone can read and write.
  ASSERT_EQ(::stat(socket.toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The manager connects itself to linkReceived in its constructor, so the receiver has to exist
  // first.
  LinkManager links(&receiver);
  std::vector<std::string> installs;
  links.initAppLinksListen([&](const std::string& url) { installs.push_back(url); });
  int activations = 0;
  QObject::connect(&receiver, &LinkReceiver::activationRequested, [&] { ++activations; });

  auto launch = [&](const QString& link) {
    auto* p = new QProcess;
    // Starts this test binary again; main sees --send-link with exactly two further arguments,
    // calls sendLink and exits without running tests. The caller owns the returned process, hence
    // the unique_ptr at each use.
    p->start(QCoreApplication::applicationFilePath(), {"--send-link", socket, link});
    return p;
  };
  std::unique_ptr<QProcess> second(launch("lunvo://install-config?url=https%3A%2F%2Fsub.example%2Fs%2F1"));
  // The event loop must keep running for the receiver while the second process waits.
  ASSERT_TRUE(waitFor([&] { return second->state() == QProcess::NotRunning; }));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  // The sender's exit and the handler's call are separate events, so the install is waited for on
  // its own.
  ASSERT_TRUE(waitFor([&] { return !installs.empty(); }));
  EXPECT_EQ(installs, std::vector<std::string>{"https://sub.example/s/1"});

  // A non-web subscription is delivered to the instance but goes no further.
  std::unique_ptr<QProcess> third(launch("lunvo://install-config?url=file%3A%2F%2F%2Fetc%2Fshadow"));
  ASSERT_TRUE(waitFor([&] { return third->state() == QProcess::NotRunning; }));
  EXPECT_EQ(third->exitCode(), 0);
  // The empty link still counts as an argument, so main sees the four it asks for; the receiver
  // reports it as activationRequested.
  std::unique_ptr<QProcess> plain(launch(""));
  ASSERT_TRUE(waitFor([&] { return plain->state() == QProcess::NotRunning; }));
  EXPECT_EQ(plain->exitCode(), 0);
  ASSERT_TRUE(waitFor([&] { return activations == 1; }));
  // Still the one install from the second process: the file link was acknowledged with exit code
  // 0, but installConfigUrl returned nothing for it.
  EXPECT_EQ(installs.size(), 1u);

  receiver.close();
  // Closing the receiver must also take the socket file away.
  EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST(LinkHandoff, SenderFailsWithinItsBoundWhenNobodyListens) {
  QTemporaryDir runtime;
  // The path lies in a fresh directory where nothing listens; the 500 ms limit replaces the
  // default 3000.
  EXPECT_FALSE(sendLink(runtime.path() + "/none", "lunvo://x", 500));
}

TEST(LinkHandoff, ReceiverTakesOverAStaleSocket) {
  QTemporaryDir runtime;
  QString socket = runtime.path() + "/Lunvo.links";
  {
    // The inner scope ends this receiver before the leftover file is made at the same path.
    LinkReceiver old;
    ASSERT_TRUE(old.listen(socket));
  }
  // An instance that crashed leaves its socket file behind.
  QFile stale(socket);
  // An ordinary file is enough to occupy the path, which listen has to clear before it can bind
  // there.
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  LinkReceiver receiver;
  EXPECT_TRUE(receiver.listen(socket));
}

// Starts from a mimeapps.list that already names another handler for the scheme, with unrelated
// lines around it.
TEST(SchemeHandler, WritesTheEntryAndTheDefaultKeepingOtherLines) {
  QTemporaryDir dir;
  SchemeHandlerPaths paths{dir.path() + "/data", dir.path() + "/config"};
  QDir().mkpath(paths.configHome);
  {
    QFile f(paths.configHome + "/mimeapps.list");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/lunvo=old.desktop\ntext/html=firefox.desktop\n");
  }
  // The space in the executable's path makes the Exec line depend on quoting.
  ASSERT_TRUE(installSchemeHandler("Lunvo加速", "/opt/my apps/Lunvo", paths));
  QFile entry(paths.dataHome + "/applications/lunvo.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  QString text = QString::fromUtf8(entry.readAll());
  EXPECT_EQ(desktopEntryValue(text, "MimeType"), QString("x-scheme-handler/lunvo;"));
  // Parsing the line back must give two arguments, the whole path and %u; without quotes the path
  // would split at its space.
  EXPECT_EQ(parseExec(*desktopEntryValue(text, "Exec")), (QStringList{"/opt/my apps/Lunvo", "%u"}));
  QFile m(paths.configHome + "/mimeapps.list");
  ASSERT_TRUE(m.open(QIODevice::ReadOnly));
  // The old default is replaced on its own line, so order and blank lines stay the same.
  EXPECT_EQ(QString::fromUtf8(m.readAll()),
            QString("[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                    "x-scheme-handler/lunvo=lunvo.desktop\ntext/html=firefox.desktop\n"));
}

TEST(SchemeHandler, DefaultGroupIsAddedOrExtended) {
  // Empty text yields no lines, so no blank line comes before the new group.
  EXPECT_EQ(withDefaultHandler("", "x-scheme-handler/lunvo", "lunvo.desktop"),
            QString("[Default Applications]\nx-scheme-handler/lunvo=lunvo.desktop\n"));
  // The new line goes after text/html and ahead of the blank line, which goes on separating the
  // two groups.
  EXPECT_EQ(withDefaultHandler("[Default Applications]\ntext/html=f.desktop\n\n[Added Associations]\na=b\n",
                               "x-scheme-handler/lunvo", "lunvo.desktop"),
            QString("[Default Applications]\ntext/html=f.desktop\nx-scheme-handler/lunvo=lunvo.desktop\n\n"
                    "[Added Associations]\na=b\n"));
  // Here the group is missing and the text ends in an entry, so a blank line is put in before the
  // new group.
  EXPECT_EQ(withDefaultHandler("[Added Associations]\na=b\n", "x-scheme-handler/lunvo", "lunvo.desktop"),
            QString("[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/lunvo=lunvo.desktop\n"));
}

}  // namespace
}  // namespace lunvo::app::desktop
