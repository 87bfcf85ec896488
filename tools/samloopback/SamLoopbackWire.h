#pragma once

#include <QByteArray>
#include <QHash>
#include <QRandomGenerator>

// Text-level helpers of the loopback SAM bridge: command tokenising, value quoting and the
// destinations it hands out. No sockets, no state.
namespace SamLoopbackWire {

// One command line as the bridge reads it: the first two words upper-cased (they are
// case-insensitive on the real bridge), then KEY=VALUE pairs with case-sensitive keys and
// double quotes removed from the values. Tokens without "=" after the first two are ignored.
struct Command
{
    QByteArray domain;  // "HELLO", "SESSION", "STREAM", "NAMING", ...
    QByteArray opcode;  // "VERSION", "CREATE", "CONNECT", ...
    QHash<QByteArray, QByteArray> args;

    bool has(const QByteArray& key) const { return args.contains(key); }
    QByteArray value(const QByteArray& key) const { return args.value(key); }
};

// `line` is one line without its "\n"; a trailing "\r" is dropped.
Command parseCommand(QByteArray line);

// True for a line that holds nothing but blanks (ignored by the bridge after HELLO).
bool isBlank(const QByteArray& line);

// A reply value: "" when empty, wrapped in quotes (inner quotes removed) when it holds a blank.
QByteArray quoted(const QByteArray& value);

// Decimal number with nothing else around it; false on anything else (signs allowed).
bool parseInt(const QByteArray& text, qint64* out);

// A fresh destination in I2P's Base64 (A-Z a-z 0-9 - ~): 384 random bytes and an empty
// certificate, 516 characters ending in "AAAA", like those of the router's SAM bridge.
QByteArray newDestination(QRandomGenerator* random);

// A fresh private key as SAM 3 hands it out: a destination as above followed by 276 random
// key bytes (an ElGamal and a DSA private key), 884 characters of I2P's Base64.
QByteArray newPrivateKey(QRandomGenerator* random);

// The public destination inside a private key of that shape; empty when it is not one.
QByteArray publicOf(const QByteArray& privateKey);

// Whether `text` is a well-formed destination: I2P Base64, at least 387 bytes, and a
// certificate whose length field matches the rest.
bool isValidDestination(const QByteArray& text);

}  // namespace SamLoopbackWire
