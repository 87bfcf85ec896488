// Messages typed into a chat window while the contact is offline, over the loopback bridge on
// both transports: each shows at once as my own line, marked queued, and that mark follows it
// when the contact comes back and the message goes out.

#include "LoopbackFixture.h"

#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"

#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

ChatView* viewOf(form_ChatWidget* w)
{
    return w->findChild<ChatView*>(QStringLiteral("chat"));
}

void typeAndSend(form_ChatWidget* w, const QString& text)
{
    auto* editor = w->findChild<QTextEdit*>(QStringLiteral("message"));
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
}

// The shown line whose text (after the note) contains `text`; -1 when none does.
qint64 shownLineWith(ChatView* view, const QString& text)
{
    for (qint64 line = view->firstLine(); line < view->endLine(); ++line) {
        QString shown;
        const QTextBlock next = view->entryBlock(line + 1);
        for (QTextBlock b = view->entryBlock(line); b.isValid() && b != next; b = b.next())
            shown += b.text();
        if (shown.contains(text))
            return line;
    }
    return -1;
}

int linesContaining(const QStringList& history, const QString& text)
{
    int n = 0;
    for (const QString& line : history)
        n += line.contains(text) ? 1 : 0;
    return n;
}

} // namespace

class tst_Queued : public QObject
{
    Q_OBJECT

private slots:
    void queuedMessageShowsWithItsMark_data() { addBridgeRows(); }
    void queuedMessageShowsWithItsMark();
};

void tst_Queued::queuedMessageShowsWithItsMark()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    Instance& bob = *c.bob;
    cUser* bobAtAlice = c.bobAtAlice;

    bob.core->setOnlineStatus(USEROFFLINE);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getOnlineState(), USEROFFLINE, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 5000);

    auto window = std::make_unique<form_ChatWidget>(bobAtAlice);
    window->show();
    ChatView* view = viewOf(window.get());
    typeAndSend(window.get(), QStringLiteral("while you were away"));
    typeAndSend(window.get(), QStringLiteral("and one more"));

    // Both messages show at once, each as my own line with the queued mark beside it; the
    // notice says once what happens to them.
    const qint64 first = shownLineWith(view, QStringLiteral("while you were away"));
    const qint64 second = shownLineWith(view, QStringLiteral("and one more"));
    QVERIFY2(first >= 0, qPrintable(view->toPlainText()));
    QVERIFY(second > first);
    for (const qint64 line : {first, second}) {
        QCOMPARE(view->entryKind(line), ChatView::Kind::Own);
        QVERIFY2(view->entryNote(line).contains(QStringLiteral("queued")), qPrintable(view->entryNote(line)));
        QCOMPARE(bobAtAlice->getMessageState(line), MessageState::Queued);
    }
    const QStringList history = bobAtAlice->getChatHistory();
    QCOMPARE(linesContaining(history, QStringLiteral("Sending the Message when the user come online")), 1);
    QCOMPARE(linesContaining(history, QStringLiteral("while you were away")), 1);
    QVERIFY(window->findChild<QTextEdit*>(QStringLiteral("message"))->toPlainText().isEmpty());

    // Bob comes back: the messages go out, and the marks on those same lines move on.
    bob.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bob.core->getOnlineStatus(), USERONLINE, 5000);
    alice.core->getUserConnectThread()->update();
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getMessageState(first), MessageState::Delivered, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getMessageState(second), MessageState::Delivered, 10000);
    QTRY_COMPARE(view->entryNote(first), QStringLiteral("\u2713\u2713 "));
    QCOMPARE(view->entryNote(second), QStringLiteral("\u2713\u2713 "));
    QCOMPARE(shownLineWith(view, QStringLiteral("while you were away")), first);
    QCOMPARE(linesContaining(bobAtAlice->getChatHistory(), QStringLiteral("while you were away")), 1);

    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob);
    const QStringList atBob = aliceAtBob->getChatHistory();
    QCOMPARE(linesContaining(atBob, QStringLiteral("while you were away")), 1);
    QCOMPARE(linesContaining(atBob, QStringLiteral("and one more")), 1);
    QVERIFY(alice.ui.boxes.isEmpty());
}

QTEST_MAIN(tst_Queued)
#include "tst_queued.moc"
