// samloopback: a stand-in for an I2P router's SAM 2.0/3.x bridge, for tests and demos.
//
// Clients on this machine that connect to it reach each other as if through I2P, but
// NOTHING here is I2P: it listens on 127.0.0.1 only, no byte ever leaves the machine,
// and it gives NO anonymity whatsoever.

#include "SamLoopbackBridge.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// Shown twice: as the description in the --help text and below the startup line.
const char* const kNotice =
    "This is a loopback stand-in for an I2P router's SAM bridge. It listens on 127.0.0.1 only,\n"
    "nothing leaves this machine, and it gives NO anonymity: it is not I2P.";

// Ties a numeric option to the field it sets, so that one loop in main can parse and range-check
// the whole list. The pointer leads into main's own `options`, which therefore has to outlive the
// list.
struct IntOption
{
    QCommandLineOption option;
    int* target;
};

}  // namespace

// Settles the options in layers: built-in defaults, then the network profile, then the figures
// given on the command line, and only then the checks that compare figures with each other. The
// bridge is built from the finished options. A bad value or a failed start returns 2; otherwise
// the result is that of the event loop.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("samloopback"));

    SamLoopbackBridge::Options options;
    options.port = 7656;

    // Options are declared first, parsed together by process(), and read out afterwards. A new
    // numeric option that may be 0 or more needs only an entry in `ints`; others need their own
    // reading and check below.
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kNotice));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("TCP port on 127.0.0.1 (default 7656)."),
                                  QStringLiteral("n"), QStringLiteral("7656"));
    const QCommandLineOption mode(QStringLiteral("mode"),
                                  QStringLiteral("router (as the real bridge behaves; default) or documented "
                                                 "(STREAM SEND replies, send window, STREAM RECEIVE limits)."),
                                  QStringLiteral("mode"), QStringLiteral("router"));
    const QCommandLineOption unreachableResult(
        QStringLiteral("unreachable-result"),
        QStringLiteral("Result for a connect to an unknown destination: CANT_REACH_PEER (default) or TIMEOUT."),
        QStringLiteral("result"), QStringLiteral("CANT_REACH_PEER"));
    const QCommandLineOption keys(QStringLiteral("keys"),
                                  QStringLiteral("Keep named destinations in FILE across runs."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption connectedFirst(QStringLiteral("connected-first"),
                                            QStringLiteral("Send STREAM CONNECTED to the target before STREAM "
                                                           "STATUS to the opener."));
    const QCommandLineOption versions(QStringLiteral("versions"),
                                      QStringLiteral("SAM versions offered: both (2.0 and 3.0-3.3; default), 2.0 "
                                                     "(an old router) or 3 (like i2pd: no 2.0)."),
                                      QStringLiteral("which"), QStringLiteral("both"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Log one line per command."));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Random seed for --split chunk sizes and the imitated network's "
                                                 "draws (the same seed repeats them)."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption profile(QStringLiteral("profile"),
                                     QStringLiteral("Network profile: loopback (default: straight through) or i2p "
                                                    "(delays, rate cap, slow and failing connects, resets, dropped "
                                                    "sessions as through 3-hop tunnels; see README.md). Options given "
                                                    "beside it override its figures."),
                                     QStringLiteral("name"), QStringLiteral("loopback"));
    // Builds an option measured in milliseconds. The value passed in is the field's current one,
    // so the default shown in the help follows the bridge's own and isn't written down twice.
    auto ms = [](const char* name, const char* text, int value) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(text), QStringLiteral("ms"),
                                  QString::number(value));
    };
    // Same as above for figures in another unit, which the caller names.
    auto count = [](const char* name, const char* text, const char* unit, int value) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(text), QString::fromLatin1(unit),
                                  QString::number(value));
    };
    // Built before the profile is applied, so the defaults taken here are those without a profile.
    // The targets are fields of `options` itself, so writing through them below changes what the
    // bridge receives.
    const QList<IntOption> ints{
        {ms("session-delay", "Time to answer SESSION CREATE.", options.sessionCreateDelayMs),
         &options.sessionCreateDelayMs},
        {ms("connect-delay", "Time until a connect to a live destination succeeds.", options.connectDelayMs),
         &options.connectDelayMs},
        {ms("unreachable-delay", "Time until a connect to an unknown destination fails (real: 333000).",
            options.unreachableDelayMs),
         &options.unreachableDelayMs},
        {ms("close-delay", "Router mode: time until the far end hears of a STREAM CLOSE (real: ~90000).",
            options.closeNoticeDelayMs),
         &options.closeNoticeDelayMs},
        {ms("delivery-delay", "Router mode: time from STREAM SEND to STREAM RECEIVED (real: ~176).",
            options.deliveryDelayMs),
         &options.deliveryDelayMs},
        {QCommandLineOption(QStringLiteral("piece-size"),
                            QStringLiteral("Router mode: cut deliveries into STREAM RECEIVED of at most n bytes "
                                           "(0: as sent)."),
                            QStringLiteral("n"), QStringLiteral("0")),
         &options.receivedPieceSize},
        {ms("hello-timeout", "Close a connection that sends no HELLO in time (0: never).", options.helloTimeoutMs),
         &options.helloTimeoutMs},
        {ms("command-timeout", "Close a connection with no SESSION CREATE in time after HELLO (0: never).",
            options.commandTimeoutMs),
         &options.commandTimeoutMs},
        {ms("read-delay",
            "Slow reads, as a real bridge's: read a socket that carries stream data (a SAM 3 stream socket, a "
            "SAM 2.0 control connection) only once per this many ms (0: off).",
            options.streamReadDelayMs),
         &options.streamReadDelayMs},
        {QCommandLineOption(QStringLiteral("read-size"),
                            QStringLiteral("With --read-delay: bytes taken per read (default 65536)."),
                            QStringLiteral("n"), QString::number(options.streamReadSize)),
         &options.streamReadSize},
        {ms("reply-latency", "Fault: delay every reply and delivery.", options.replyLatencyMs),
         &options.replyLatencyMs},
        {QCommandLineOption(QStringLiteral("split"),
                            QStringLiteral("Fault: cut every write into chunks of 1..n bytes (0: off)."),
                            QStringLiteral("n"), QStringLiteral("0")),
         &options.splitWritesMax},
        {ms("coalesce", "Fault: gather writes for this long and send them in one (0: off).", options.coalesceMs),
         &options.coalesceMs},
        {ms("delay-min", "Network: least one-way delay a stream direction draws (i2p: 500).",
            options.oneWayDelayMinMs),
         &options.oneWayDelayMinMs},
        {ms("delay-max", "Network: most one-way delay a stream direction draws (i2p: 1500; 0: none).",
            options.oneWayDelayMaxMs),
         &options.oneWayDelayMaxMs},
        {ms("jitter", "Network: each delivery up to this much later, never overtaking (i2p: 200).",
            options.deliveryJitterMs),
         &options.deliveryJitterMs},
        {count("rate", "Network: bytes per second per stream direction (i2p: 51200; 0: no cap).", "bytes",
               options.streamRateLimit),
         &options.streamRateLimit},
        {count("net-window", "Network: bytes on their way per stream direction before the bridge reads on "
                             "(i2p: 131072; 0: no bound).",
               "bytes", options.streamWindow),
         &options.streamWindow},
        {ms("connect-min", "Network: least time a connect to a live destination takes (i2p: 2000).",
            options.connectMinMs),
         &options.connectMinMs},
        {ms("connect-max", "Network: most time a connect takes (i2p: 20000; 0: --connect-delay instead).",
            options.connectMaxMs),
         &options.connectMaxMs},
        {count("connect-fail", "Network: percentage of connects to a live destination that fail (i2p: 10).",
               "percent", options.connectFailPercent),
         &options.connectFailPercent},
        {ms("reset-mean", "Network: mean time until a stream is reset (i2p: 1200000; 0: never).",
            options.streamResetMeanMs),
         &options.streamResetMeanMs},
        {ms("drop-mean", "Network: mean time until a session is dropped (i2p: 7200000; 0: never).",
            options.sessionDropMeanMs),
         &options.sessionDropMeanMs},
    };
    // Kept out of `ints` because it is read as a 64-bit number and must be at least 1, while the
    // entries of that list may be 0.
    const QCommandLineOption window(QStringLiteral("window"),
                                    QStringLiteral("Documented mode: unread bytes per stream before BUFFER_FULL."),
                                    QStringLiteral("bytes"), QStringLiteral("32768"));
    parser.addOptions({port, mode, unreachableResult, keys, connectedFirst, window, versions, verbose, seed, profile});
    for (const IntOption& entry : ints)
        parser.addOption(entry.option);
    // Handles --help and unknown options itself by ending the process, so the code below runs only
    // for a command line that parsed.
    parser.process(app);

    // Shared by the error messages, the command log and the startup line. It is declared before
    // the bridge and so destroyed after it, which the log handler relies on, as it holds a
    // reference to it.
    QTextStream err(stderr);
    // Prints the message and yields the exit code, so that a failed check can report and leave
    // main in one return statement.
    auto fail = [&err](const QString& text) {
        err << "samloopback: " << text << Qt::endl;
        return 2;
    };
    bool ok = false;
    const uint portValue = parser.value(port).toUInt(&ok);
    // Checked before the cast to quint16, which would otherwise turn 65536 into 0 without notice.
    // Port 0 passes.
    if (!ok || portValue > 65535)
        return fail(QStringLiteral("bad --port: %1").arg(parser.value(port)));
    options.port = quint16(portValue);
    const QString profileValue = parser.value(profile);
    // Has to come before the loop below: applied after it, the profile would overwrite figures the
    // user gave explicitly.
    if (profileValue == QLatin1String("i2p"))
        options.useI2pProfile();
    else if (profileValue != QLatin1String("loopback"))
        return fail(QStringLiteral("bad --profile: %1 (loopback or i2p)").arg(profileValue));
    for (const IntOption& entry : ints) {
        const QString name = entry.option.names().constFirst();
        // Asks whether the option was given, not what its value is, because value() would return
        // the default text and undo the profile. With "--profile i2p --jitter 0" the jitter
        // becomes 0 and the other figures stay as the profile set them.
        if (!parser.isSet(name))
            continue;  // the default, or the profile's figure
        *entry.target = parser.value(name).toInt(&ok);
        // One rule for the whole list: text that is no int, a number too large for one, and a
        // negative number are all refused. Tighter limits follow below.
        if (!ok || *entry.target < 0)
            return fail(QStringLiteral("bad --%1: %2").arg(name, parser.value(name)));
    }
    // The loop has checked the lower bound already, so only the upper one is left.
    if (options.connectFailPercent > 100)
        return fail(QStringLiteral("bad --connect-fail: %1 (0 to 100)").arg(options.connectFailPercent));
    // Compares the final figures, whichever layer they came from. Going by the i2p figures in the
    // help, "--profile i2p --delay-min 2000" is refused, as 2000 is above the profile's 1500.
    if (options.oneWayDelayMinMs > options.oneWayDelayMaxMs)
        return fail(QStringLiteral("--delay-min %1 is above --delay-max %2")
                        .arg(options.oneWayDelayMinMs)
                        .arg(options.oneWayDelayMaxMs));
    // Turning the drawn connect time off on top of a profile takes both options: with "--profile
    // i2p --connect-max 0" alone, the profile's least time of 2000 is still above 0 and the start
    // is refused. Adding "--connect-min 0" lets it through.
    if (options.connectMinMs > options.connectMaxMs)
        return fail(QStringLiteral("--connect-min %1 is above --connect-max %2")
                        .arg(options.connectMinMs)
                        .arg(options.connectMaxMs));
    // The names are matched exactly, including case, and anything else is an error instead of
    // falling back to the default. The same goes for --versions below.
    const QString modeValue = parser.value(mode);
    if (modeValue == QLatin1String("router"))
        options.behaviour = SamLoopbackBridge::Behaviour::Router;
    else if (modeValue == QLatin1String("documented"))
        options.behaviour = SamLoopbackBridge::Behaviour::Documented;
    else
        return fail(QStringLiteral("bad --mode: %1 (router or documented)").arg(modeValue));
    const QString versionsValue = parser.value(versions);
    if (versionsValue == QLatin1String("both"))
        options.versions = SamLoopbackBridge::Versions::Both;
    else if (versionsValue == QLatin1String("2.0"))
        options.versions = SamLoopbackBridge::Versions::Only20;
    else if (versionsValue == QLatin1String("3"))
        options.versions = SamLoopbackBridge::Versions::Only3;
    else
        return fail(QStringLiteral("bad --versions: %1 (both, 2.0 or 3)").arg(versionsValue));
    options.unreachableResult = parser.value(unreachableResult).toLatin1();
    // Limited to these two words, in upper case as written here.
    if (options.unreachableResult != "CANT_REACH_PEER" && options.unreachableResult != "TIMEOUT")
        return fail(QStringLiteral("bad --unreachable-result: %1").arg(parser.value(unreachableResult)));
    options.sendWindow = parser.value(window).toLongLong(&ok);
    if (!ok || options.sendWindow < 1)
        return fail(QStringLiteral("bad --window: %1").arg(parser.value(window)));
    // Unsigned, so a negative seed is refused as well as text that is no number.
    options.seed = parser.value(seed).toUInt(&ok);
    if (!ok)
        return fail(QStringLiteral("bad --seed: %1").arg(parser.value(seed)));
    // Empty when --keys is not given, as that option has no default.
    options.keysFile = parser.value(keys);
    options.connectedBeforeStatus = parser.isSet(connectedFirst);
    options.verbose = parser.isSet(verbose);

    // Lives on main's stack, so it lasts until the event loop has returned. It has to come after
    // all the checks, since it is built from the options as they stand here.
    SamLoopbackBridge bridge(options);
    // Connected before start(), so that no line logged from then on is missed.
    QObject::connect(&bridge, &SamLoopbackBridge::commandLogged, &bridge, [&err](const QString& line) {
        err << line << Qt::endl;
    });
    if (!bridge.start())
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(options.port).arg(bridge.errorString()));
    // Takes the port from the bridge and not from the options, and goes to stderr like the log. It
    // is printed only once start() has succeeded, so a script can wait for it before connecting.
    err << "samloopback: SAM bridge (" << versionsValue << ") on 127.0.0.1:" << bridge.port() << " (" << modeValue << " mode, "
        << profileValue << " network)\n"
        << kNotice << Qt::endl;
    return app.exec();
}
