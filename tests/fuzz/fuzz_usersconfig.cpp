// Arbitrary users.config content through the contact list loader. What the core saves must
// load again as the same list and save as the same file.
#include "CoreOnFakeBridge.h"

#include <QFile>

namespace {

struct Contact
{
    QString name;
    QString destination;
    // Only these two fields are compared; through QList's own equality, a changed order or a lost
    // duplicate also counts as a difference.
    bool operator==(const Contact& o) const { return name == o.name && destination == o.destination; }
};

QList<Contact> contactsOf(const cCore& core)
{
    // Holds its own strings, so the result can still be compared after the core it came from has
    // stopped.
    QList<Contact> list;
    for (const cUser* user : core.getUserList())
        list.append({user->getName(), user->getI2PDestination()});
    return list;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    const QByteArray content = fuzz::bytes(data, size);
    const QString usersFile = QStringLiteral("users.config");

    fuzz::CoreRun first([&](const fuzz::ScratchDir& dir) { dir.write(usersFile, content); });
    first.checkContacts();
    // Taken before the stop, while the core still runs.
    const QList<Contact> loaded = contactsOf(*first.core);
    first.stop(); // saves
    const QByteArray saved = readAll(first.dir.file(usersFile));

    // Starts from the saved bytes, not the fuzz input: loading may drop or normalise arbitrary
    // content, so only the saved form has to survive a round trip unchanged.
    fuzz::CoreRun second([&](const fuzz::ScratchDir& dir) { dir.write(usersFile, saved); });
    fuzz::check(contactsOf(*second.core) == loaded, "the saved contact list loads differently");
    second.stop();
    fuzz::check(readAll(second.dir.file(usersFile)) == saved, "saving a loaded list changes the file");
    // Checked last, so boxes raised while stopping and saving count too.
    fuzz::check(first.ui.boxes == 0 && second.ui.boxes == 0, "a box while loading contacts");
    return 0;
}
