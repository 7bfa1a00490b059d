/*
 * Drives the overlay with hand-advanced timers, so that each deadline can be checked to the
 * millisecond: one step before it nothing has happened, one step later it has. The cases cover a
 * single message's life, several overlapping ones, the effect of the offset on visibility, timer
 * clean-up on destruction and the names QML relies on. Row announcements are recorded through the
 * model's signals, separately from the message list itself.
 */
#include "theme/message_overlay.h"

#include <gtest/gtest.h>

namespace lunvo::app::theme {
namespace {

using std::chrono::milliseconds;

QStringList texts(const MessageOverlay& o) {
  QStringList out;
  for (const auto& m : o.messages()) { out << m.text; }
  return out;
}

// First rows of every insert or removal the model announces.
struct RowLog {
  // The connection captures this and has no context object, so the log must stay alive and in
  // place while the model can still announce rows.
  template <typename Signal>
  RowLog(MessageOverlay& o, Signal signal) {
    QObject::connect(&o, signal, [this](const QModelIndex&, int first, int) { rows.push_back(first); });
  }
  std::vector<int> rows;
};

class MessageOverlayTest : public ::testing::Test {
protected:
  // Declared before the overlay and so destroyed after it: the overlay's destructor still cancels
  // timers here.
  FakeTimers timers;
  MessageOverlay overlay{timers};
};

TEST_F(MessageOverlayTest, OneMessageLeavesAfterThreeSecondsAndGoesAfterItsAnimation) {
  overlay.setOffset(0, 80);
  overlay.show(QStringLiteral("Copied"));
  ASSERT_EQ(overlay.count(), 1);
  EXPECT_EQ(overlay.text(), QStringLiteral("Copied"));
  EXPECT_TRUE(overlay.visible());
  EXPECT_FALSE(overlay.messages()[0].leaving);
  // A UUID as text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(overlay.messages()[0].id.size(), 36);
  timers.advance(milliseconds(2999));
  EXPECT_FALSE(overlay.messages()[0].leaving);
  timers.advance(milliseconds(1));
  ASSERT_EQ(overlay.count(), 1);
  EXPECT_TRUE(overlay.messages()[0].leaving);
  EXPECT_EQ(overlay.data(overlay.index(0), MessageOverlay::LeavingRole).toBool(), true);
  // The clock is at 3000 ms; 449 more stop just short of the removal at 3450.
  timers.advance(milliseconds(449));
  EXPECT_EQ(overlay.count(), 1);
  timers.advance(milliseconds(1));
  EXPECT_EQ(overlay.count(), 0);
  EXPECT_EQ(overlay.text(), QString());
  EXPECT_FALSE(overlay.visible());
  EXPECT_EQ(timers.pending(), 0u);
}

// Empty text returns before a row, a timer or a signal comes about, and each of the three is
// checked.
TEST_F(MessageOverlayTest, EmptyTextShowsNothing) {
  int changed = 0;
  QObject::connect(&overlay, &MessageOverlay::changed, [&] { ++changed; });
  overlay.show(QString());
  EXPECT_EQ(overlay.count(), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(timers.pending(), 0u);
}

// Three messages within a second stack (first at the top) and go in the order they came, each on
// its own clock; a new one neither waits for nor replaces the others.
TEST_F(MessageOverlayTest, MessagesStackAndLeaveInOrder) {
  overlay.setOffset(80, 0);
  RowLog inserted(overlay, &QAbstractItemModel::rowsInserted);
  RowLog removed(overlay, &QAbstractItemModel::rowsRemoved);
  overlay.show(QStringLiteral("one"));
  timers.advance(milliseconds(400));
  overlay.show(QStringLiteral("two"));
  timers.advance(milliseconds(400));
  overlay.show(QStringLiteral("three"));
  EXPECT_EQ(texts(overlay), (QStringList{"one", "two", "three"}));
  EXPECT_EQ(overlay.text(), QStringLiteral("three"));
  EXPECT_EQ(inserted.rows, (std::vector<int>{0, 1, 2}));  // each appended at the bottom
  EXPECT_EQ(overlay.data(overlay.index(0), MessageOverlay::TextRole).toString(), QStringLiteral("one"));
  EXPECT_EQ(overlay.rowCount(), 3);

  // The clock stood at 800 ms, so this reaches 3450. "one" goes at exactly that time; "two", shown
  // at 400, is due to go at 3850, and "three", shown at 800, at 4250.
  timers.advance(milliseconds(2200 + 450));  // 3450 ms after the first
  EXPECT_EQ(texts(overlay), (QStringList{"two", "three"}));
  EXPECT_EQ(removed.rows, std::vector<int>{0});
  EXPECT_TRUE(overlay.messages()[0].leaving);   // "two" left at 3400
  EXPECT_FALSE(overlay.messages()[1].leaving);  // "three" leaves at 3800
  timers.advance(milliseconds(400));
  EXPECT_EQ(texts(overlay), (QStringList{"three"}));
  timers.advance(milliseconds(400));
  EXPECT_TRUE(texts(overlay).isEmpty());
  // Each removal reports row 0, since the oldest message is at the top whenever it goes.
  EXPECT_EQ(removed.rows, (std::vector<int>{0, 0, 0}));
}

// Visibility follows the offset at the time of asking, while the message's clock runs regardless:
// it is gone at 3450 ms whether it was ever visible or not.
TEST_F(MessageOverlayTest, AcceptedButNotShownWithoutAnOffset) {
  overlay.show(QStringLiteral("hello"));
  EXPECT_EQ(overlay.count(), 1);
  EXPECT_FALSE(overlay.visible());
  overlay.setOffset(0, 64);
  EXPECT_TRUE(overlay.visible());
  overlay.setOffset(0, 0);
  EXPECT_FALSE(overlay.visible());
  timers.advance(milliseconds(3450));
  EXPECT_EQ(overlay.count(), 0);
}

TEST_F(MessageOverlayTest, OwnDurationAndSameTextTwice) {
  overlay.show(QStringLiteral("same"), milliseconds(1000));
  overlay.show(QStringLiteral("same"));
  ASSERT_EQ(overlay.count(), 2);
  EXPECT_NE(overlay.messages()[0].id, overlay.messages()[1].id);
  // The first message lasts 1000 + 450 ms. The second keeps the default and goes at 3450, which
  // the later step of 2000 reaches.
  timers.advance(milliseconds(1450));
  ASSERT_EQ(overlay.count(), 1);
  EXPECT_FALSE(overlay.messages()[0].leaving);  // its own timer only
  timers.advance(milliseconds(2000));
  EXPECT_EQ(overlay.count(), 0);
}

TEST(MessageOverlayLifetimeTest, DestroyedOverlayLeavesNoTimers) {
  FakeTimers timers;
  {
    MessageOverlay overlay(timers);
    overlay.show(QStringLiteral("bye"));
    EXPECT_EQ(timers.pending(), 2u);
  }
  EXPECT_EQ(timers.pending(), 0u);
  // Runs past both deadlines: a callback still held would call into the destroyed overlay.
  timers.advance(milliseconds(5000));
}

TEST(MessageOverlayLifetimeTest, QmlNames) {
  FakeTimers timers;
  MessageOverlay overlay(timers);
  const auto roles = overlay.roleNames();
  EXPECT_EQ(roles.value(MessageOverlay::IdRole), QByteArray("messageId"));
  EXPECT_EQ(roles.value(MessageOverlay::TextRole), QByteArray("text"));
  EXPECT_EQ(roles.value(MessageOverlay::LeavingRole), QByteArray("leaving"));
  EXPECT_EQ(overlay.property("animationDuration").toInt(), 450);
  // A valid value shows that the property exists under this name; with no message the value itself
  // is false.
  EXPECT_TRUE(overlay.property("visible").isValid());
  // Looks the method up by its name as text, which works only while the one-argument overload
  // stays invokable.
  EXPECT_TRUE(QMetaObject::invokeMethod(&overlay, "show", Q_ARG(QString, QStringLiteral("from qml"))));
  EXPECT_EQ(overlay.text(), QStringLiteral("from qml"));
}

}  // namespace
}  // namespace lunvo::app::theme
